/*
 * Checks that error texts give the system's single-line message, then its code in parentheses.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace kavlion::platform;

TEST(OsError, SystemMessageThenCode) {
    const std::string text = os_error_text(2);
    // No line break is allowed, and a non-space must come right before the code, so trailing
    // whitespace must be trimmed.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([^\r\n]*\S \(os error 2\))"))) << text;
    EXPECT_NE(text.rfind(" (os error 2)"), std::string::npos);
}

TEST(OsError, HresultFormHasEightUpperCaseDigits) {
    const std::string text = hresult_error_text(0x800704C7u);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([^\r\n]*\S \(0x800704C7\))"))) << text;
}
