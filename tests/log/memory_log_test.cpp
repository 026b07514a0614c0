/*
 * Tests the in-memory desktop log. install_desktop_log returns a LogList that the installed
 * destination fills. Each line is a timestamp, a level padded to five characters and the message,
 * with no target and never coloured. The list keeps at most MAX_LOG_LINES entries, and the oldest
 * hundred go once that is passed. MemoryLogWriter feeds raw text chunks into a list, keeping only
 * valid text that is not blank. When another destination is already installed, the returned list
 * stays empty.
 */
#include "log/memory_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "log/log.hpp"
#include "test_support.hpp"

using namespace kavlion;

namespace {

// A UTC timestamp with six fractional digits and a trailing Z, matched whole at the start of each
// line.
const std::string time_pattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

class DesktopLog : public ::testing::Test {
protected:
    void SetUp() override {
        log::install(nullptr);
        // The destination is cleared first so that install_desktop_log finds none and puts its own
        // list in place.
        list = log::install_desktop_log();
    }
    void TearDown() override { log::install(nullptr); }

    std::shared_ptr<log::LogList> list;
};

}  // namespace

TEST_F(DesktopLog, LinesHaveTimeLevelAndMessageOnlyWithoutColourWhateverTheEnvironment) {
    // NO_COLOR is removed and both force variables are set, which is the environment most likely
    // to ask for colour. The expected lines must still be plain.
    const test::ScopedEnv no_color("NO_COLOR", std::nullopt);
    const test::ScopedEnv force("FORCE_COLOR", "1");
    const test::ScopedEnv clicolor("CLICOLOR_FORCE", "1");
    log::info("kavlion::forwarder", "TCP bind {} failed", "0.0.0.0:80");
    log::debug("kavlion::forwarder", "hidden");
    log::trace("kavlion::forwarder", "hidden");
    log::warn("kavlion::desktop", "跳过无效规则");
    log::error("kavlion::desktop", "channel closed");

    const auto lines = list->lines();
    ASSERT_EQ(lines.size(), 3u);
    // The level is right-aligned to five characters after one separating space, giving "  INFO", "
    // WARN" and " ERROR".
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(time_pattern + "  INFO TCP bind 0\\.0\\.0\\.0:80 failed")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(time_pattern + "  WARN 跳过无效规则")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(time_pattern + " ERROR channel closed")))
        << lines[2];
}

TEST_F(DesktopLog, PassingTheLimitDropsTheOldestHundredAndClearStartsAfresh) {
    // Fills the list exactly to the limit; the next check shows that limit is 1000.
    for (std::size_t i = 1; i <= log::MAX_LOG_LINES; ++i)
        log::info("kavlion::desktop", "line {}", i);
    EXPECT_EQ(list->lines().size(), 1000u);

    log::info("kavlion::desktop", "line {}", 1001);
    const auto lines = list->lines();
    ASSERT_EQ(lines.size(), 901u);
    EXPECT_TRUE(lines.front().ends_with(" INFO line 101")) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(" INFO line 1001")) << lines.back();

    // clear empties the list, and the limit counts again from zero.
    list->clear();
    log::info("kavlion::desktop", "after clear");
    ASSERT_EQ(list->lines().size(), 1u);
    EXPECT_TRUE(list->lines()[0].ends_with(" INFO after clear"));
}

TEST_F(DesktopLog, InnerLineBreaksStayInOneEntryOnlyTheEndsAreTrimmed) {
    // The expected line keeps the two leading spaces after the separator and drops the trailing
    // "\r\n  ". The inner "\n" stays inside the one entry.
    log::warn("kavlion::desktop", "  first\nsecond\r\n  ");
    const auto lines = list->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(time_pattern + "  WARN   first\nsecond")))
        << lines[0];
}

TEST(MemoryLogWriter, TakesEveryChunkButKeepsOnlyValidNonBlankText) {
    auto list = std::make_shared<log::LogList>();
    log::MemoryLogWriter writer(list);
    // First chunk: invalid UTF-8, dropped. Second: only a space and U+3000, so blank and dropped.
    // Third: trimmed of spaces and U+3000 to "好".
    const std::string chunks[] = {"\xff\xfe bad\n", " \u3000\n", "\u3000 好 \u3000\n"};
    // write reports the whole chunk size as taken, even for chunks that are dropped.
    for (const std::string& chunk : chunks) EXPECT_EQ(writer.write(chunk), chunk.size());
    EXPECT_EQ(list->lines(), std::vector<std::string>{"好"});
}

TEST(InstallDesktopLog, AnotherDestinationInPlaceLeavesTheListEmptyWithoutFailing) {
    struct Silent : log::Destination {
        void write(const log::Event&) override {}
    };
    // A destination is already installed, so install_desktop_log leaves it in place. With no
    // fixture here, this test clears it itself at the end.
    log::install(std::make_shared<Silent>());
    const auto list = log::install_desktop_log();
    log::error("kavlion::desktop", "elsewhere");
    EXPECT_TRUE(list->lines().empty());
    log::install(nullptr);
}
