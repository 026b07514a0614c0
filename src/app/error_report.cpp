/*
 * Turns an ErrorChain into a report: the outermost message first, then the causes. A single cause
 * is indented four blanks; otherwise each cause is numbered so that its continuation lines line up
 * under the text.
 */
#include "app/error_report.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace kavlion::app {

namespace {

// The first line after `first_prefix`, every further line after `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::size_t indent) {
    // Each newline is followed by indent blanks, for example "a\nb" with a prefix of four blanks
    // and indent 4 becomes "    a\n    b\n".
    out += first_prefix;
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
    out += '\n';
}

}  // namespace

std::string error_report(const core::ErrorChain& error) {
    const std::vector<std::string> chain = error.chain();
    std::string out = "Error: " + chain.front() + "\n";
    if (chain.size() == 1) return out;
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
        append_indented(out, chain[1], "    ", 4);
        return out;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // For i = 1 the prefix is "    0: ", seven characters, which matches the indent of 7 for
        // continuation lines.
        append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), 7);
    }
    return out;
}

}  // namespace kavlion::app
