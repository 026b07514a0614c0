/*
 * Handles UTF-8 by hand: decode_utf8 reads one strict code point forward, last_code_point finds
 * one backward, and trimming, validation and UTF-16 conversion are built on them. Invalid bytes
 * make a decoder return 0, which callers turn into a stopped trim, false or nullopt. append_utf8
 * encodes in the other direction.
 */
#include "core/text.hpp"

#include <cstdint>

namespace kavlion::core {

namespace {

// Decodes one code point at text[pos]; returns its length in bytes, or 0 when
// the bytes there are not a valid UTF-8 sequence.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Reads text[pos] unchecked, so pos must be below text.size(); every caller's loop keeps that.
    const std::uint8_t b0 = byte(pos);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as invalid.
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Length of the last code point ending at `end`, or 0 when it is not valid UTF-8.
std::size_t last_code_point(std::string_view text, std::size_t end, char32_t& out) {
    // Steps back over continuation bytes to a lead byte and accepts it only if decoding from there
    // ends exactly at end; e.g. for C3 A9 with end 2, len 2 finds C3 and decode returns 2.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto b = static_cast<std::uint8_t>(text[end - len]);
        if ((b & 0xC0) == 0x80) continue;
        return decode_utf8(text, end - len, out) == len ? len : 0;
    }
    return 0;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // e.g. U+00E9: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, begin, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    // Stops at begin, so text made only of spaces gives an empty view.
    while (end > begin) {
        char32_t cp = 0;
        const std::size_t len = last_code_point(text, end, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, pos, cp);
        if (len == 0) return std::nullopt;
        pos += len;
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // e.g. U+1F600 minus 0x10000 is 0xF600, giving high unit D83D and low unit DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs a low one right after it.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace kavlion::core
