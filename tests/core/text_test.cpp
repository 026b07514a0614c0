/*
 * Checks the UTF-8 helpers. trim_unicode removes exactly the listed white space from both ends and
 * keeps any bytes that do not decode. utf8_to_utf16 and utf16_to_utf8 round-trip valid text, and
 * both refuse the malformed inputs listed.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace kavlion::core;

TEST(Text, TrimRemovesExactlyTheUnicodeWhiteSpace) {
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                               0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                               0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                               0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) {
        // Every listed code point is below U+10000, so one UTF-16 unit holds it and utf16_to_utf8
        // yields its UTF-8 form.
        std::u16string one(1, static_cast<char16_t>(c));
        const std::string ws = *utf16_to_utf8(one);
        // White space goes once before and twice after, so runs at either end are removed, while
        // the inner space stays.
        EXPECT_EQ(trim_unicode(ws + "a b" + ws + ws), "a b") << std::hex << static_cast<int>(c);
    }
    // Near misses that are not white space: zero width space, BOM, U+180E, U+200B.
    for (std::string keep : {"\u200B", "\uFEFF", "\u180E", "\u00AD"}) {
        EXPECT_EQ(trim_unicode(keep + "x"), keep + "x");
    }
    EXPECT_EQ(trim_unicode("\u3000\u3000"), "");
    EXPECT_EQ(trim_unicode(""), "");
}

TEST(Text, TrimStopsAtInvalidBytes) {
    const std::string bad = "\xC3";  // a lone lead byte
    // The ASCII spaces on both sides are removed, but trimming stops at the undecodable byte and
    // keeps it.
    EXPECT_EQ(trim_unicode(" " + bad + " "), bad);
    EXPECT_EQ(trim_unicode("\xA0x"), "\xA0x");  // a continuation byte alone is not U+00A0
}

TEST(Text, Utf16RoundTripAndRefusals) {
    const std::string text = "a\u00e9\u4e2d\U0001F600";
    const auto wide = utf8_to_utf16(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, u"a\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(utf16_to_utf8(*wide), text);

    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF"}) {
        // The size is printed rather than the bytes, which would not show readably.
        EXPECT_FALSE(utf8_to_utf16(bad)) << bad.size();
        EXPECT_FALSE(is_valid_utf8(bad));
    }
    // Lone high and low surrogates are refused.
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, u'\xD800')));
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, u'\xDC00')));
    EXPECT_TRUE(is_valid_utf8(text));
}
