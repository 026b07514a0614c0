/*
 * Tests RuleId parsing, formatting and generation. Hyphenated, 32-digit, braced and urn:uuid:
 * spellings in any letter case all format back as the lowercase hyphenated text. Any other text is
 * refused with a message that is not empty. Generated ids carry the version 4 and variant markers,
 * round-trip through parse and differ across 64 draws.
 */
#include "model/rule_id.hpp"

#include <gtest/gtest.h>

#include <set>

using kavlion::model::RuleId;

TEST(RuleId, AcceptsTheFourFormsInEitherCase) {
    const std::string canonical = "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6";
    // The braced case also mixes letter case within one string.
    for (std::string text : {"6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6",
                             "6F1C2A4E-8B3D-4C5E-9F60-718293A4B5C6",
                             "6f1c2a4e8b3d4c5e9f60718293a4b5c6",
                             "{6f1c2a4e-8b3d-4c5e-9f60-718293a4B5C6}",
                             "urn:uuid:6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6"}) {
        const auto id = RuleId::parse(text);
        ASSERT_TRUE(id) << text << ": " << id.error();
        EXPECT_EQ(id->to_string(), canonical);
    }
    // bytes() follows the text order, so the first byte is the leading "6f".
    EXPECT_EQ(RuleId::parse(canonical)->bytes()[0], 0x6f);
}

TEST(RuleId, RefusesEverythingElse) {
    // Refused in turn: empty text; 35 digits; an underscore separator; the non-hex "g";
    // parentheses; a "uri:" prefix; and a hyphen in place of the last digit of the 32-digit form.
    for (std::string text : {"", "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c", "6f1c2a4e_8b3d-4c5e-9f60-718293a4b5c6",
                             "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5cg", "(6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6)",
                             "uri:uuid:6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6",
                             "6f1c2a4e8b3d4c5e9f60718293a4b5c-"}) {
        const auto id = RuleId::parse(text);
        EXPECT_FALSE(id) << text;
        // Guards the error() call so it only runs on a refusal.
        if (!id) {
            EXPECT_FALSE(id.error().empty());
        }
    }
}

TEST(RuleId, GeneratedIdsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = RuleId::generate();
        ASSERT_TRUE(id);
        const std::string text = id->to_string();
        EXPECT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), the version digit. Index
        // 19 is the first digit of the fourth group, where the variant allows only 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(RuleId::parse(text), *id);
        seen.insert(text);
    }
    // All 64 generated texts must be distinct.
    EXPECT_EQ(seen.size(), 64u);
}
