/*
 * Quotes one Windows command-line argument in a single pass, holding each run of backslashes as a
 * count until the next character decides whether it is doubled before a quote or written as it
 * stands.
 */
#include "service/command_line_quote.hpp"

namespace kavlion::service {

std::string quote_command_line_argument(std::string_view text) {
    if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count literally unless a quote follows them.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes stand before the closing quote, so they double: the text x followed by
    // a blank and one backslash becomes "x \\".
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

}  // namespace kavlion::service
