/*
 * Checks, case by case, that a command-line argument is quoted only when empty or holding a blank,
 * tab, newline or vertical tab, and how backslashes and quotes are escaped.
 */
#include "service/command_line_quote.hpp"

#include <gtest/gtest.h>

using kavlion::service::quote_command_line_argument;

TEST(CommandLineQuote, QuotesOnlyWhatWindowsWouldSplit) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    // Inside quotes, backslashes before a quote are doubled and the quote gets one more:
    // one\"quote turns one backslash into three.
    const Case cases[] = {
        {R"(C:\Kavlion\kavlion.exe)", R"(C:\Kavlion\kavlion.exe)"},
        {R"(C:\Program Files\Kavlion\kavlion.exe)", R"("C:\Program Files\Kavlion\kavlion.exe")"},
        {"", R"("")"},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"vertical\vtab", "\"vertical\vtab\""},
        {"carriage\rreturn", "carriage\rreturn"},
        // Quotes, and the backslashes directly before them.
        {R"(say"hi")", R"("say\"hi\"")"},
        {R"(one\"quote)", R"("one\\\"quote")"},
        {R"(two\\"quote)", R"("two\\\\\"quote")"},
        // Backslashes elsewhere count literally; at the end they are doubled once quoted.
        {R"(C:\dir\)", R"(C:\dir\)"},
        {R"(C:\with blank\)", R"("C:\with blank\\")"},
        {R"(C:\with blank\\)", R"("C:\with blank\\\\")"},
        {R"(a\b c)", R"("a\b c")"},
        {"端口 转发", "\"端口 转发\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_command_line_argument(c.text), c.quoted) << c.text;
    }
}
