/*
 * Checks that app::error_report prints the top message after "Error:", then a "Caused by:" block
 * in which a single cause is indented four spaces and two or more causes are numbered from 0,
 * innermost last. A cause's later lines are indented to line up under the text of its first line.
 */
#include "app/error_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavlion;

namespace {

// Builds a chain from the innermost message outwards.
core::ErrorChain chain(std::vector<std::string> innermost_first) {
    // The first entry becomes the innermost error and each later one wraps it through context, so
    // the last entry is the top message. The list needs at least one entry.
    core::ErrorChain error(innermost_first.front());
    for (std::size_t i = 1; i < innermost_first.size(); ++i) {
        error = std::move(error).context(innermost_first[i]);
    }
    return error;
}

}  // namespace

TEST(ErrorReport, Layouts) {
    struct Case {
        const char* name;
        std::vector<std::string> innermost_first;
        std::string report;
    };
    // Eleven causes pushed from c10 down to c0, then "top", so the report lists c0 first. Once the
    // index reaches two digits the numbers are right-aligned: "    9: c9" but "   10: c10".
    std::vector<std::string> eleven;
    std::string eleven_report = "Error: top\n\nCaused by:\n";
    // Formatted: GCC 12 at -O2 and above takes a literal joined to a temporary string for an
    // overlapping copy (-Wrestrict).
    for (int i = 10; i >= 0; --i) eleven.push_back(fmt::format("c{}", i));
    eleven.push_back("top");
    for (int i = 0; i <= 10; ++i) {
        eleven_report += fmt::format("{}{}: c{}\n", i < 10 ? "    " : "   ", i, i);
    }
    const std::vector<Case> cases = {
        {"no cause", {"未知命令: Stop"}, "Error: 未知命令: Stop\n"},
        {"one cause",
         {"系统找不到指定的文件。 (os error 2)", "IO error in winapi call"},
         "Error: IO error in winapi call\n\nCaused by:\n    系统找不到指定的文件。 (os error 2)\n"},
        {"one cause over two lines",
         {"first\nsecond", "top"},
         "Error: top\n\nCaused by:\n    first\n    second\n"},
        {"two causes, the rules file",
         {"expected value at line 1 column 1", "解析配置文件 rules.json 失败", "加载规则失败"},
         "Error: 加载规则失败\n\nCaused by:\n    0: 解析配置文件 rules.json 失败\n"
         "    1: expected value at line 1 column 1\n"},
        {"numbered cause over three lines",
         {"inner", "a\nb\nc", "top"},
         "Error: top\n\nCaused by:\n    0: a\n       b\n       c\n    1: inner\n"},
        {"eleven causes", eleven, eleven_report},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::error_report(chain(c.innermost_first)), c.report) << c.name;
    }
}
