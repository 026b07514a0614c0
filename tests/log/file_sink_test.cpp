/*
 * Checks that one file destination shared by eight threads writes whole lines. Each thread logs
 * 400 padded, numbered messages. The file is then read back: every line must match the coloured
 * service layout and carry a distinct thread and message number, and the count of distinct pairs
 * must equal all messages sent.
 */
#include "log/file_sink.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/line_destination.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

using namespace kavlion;

// Many threads logging at once through one file destination: every line arrives
// whole, none is lost and none is split by another.
TEST(FileSink, LinesFromManyThreadsNeverInterleave) {
    const test::TempFolder folder;
    const auto path = folder.path() / "many.log";
    constexpr int threads = 8;
    constexpr int per_thread = 400;
    // The 300-character padding makes every line long, so text from another thread landing inside
    // a line would break that line's pattern.
    const std::string padding(300, 'p');
    {
        auto file = platform::AppendFile::open(path);
        ASSERT_TRUE(file) << file.error().full();
        log::LineDestination destination({.show_target = true, .colour = true},
                                         std::make_unique<log::FileSink>(std::move(*file)));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    const std::string message = fmt::format("t{} n{} {}", t, i, padding);
                    destination.write(log::Event{log::Level::Info,
                                                 "kavlion::forwarder",
                                                 message,
                                                 std::chrono::system_clock::now(),
                                                 {}});
                }
            });
        }
        // Joining inside the block ends every write before the destination goes out of scope at
        // the closing brace, and so before the file is read below.
        for (auto& worker : workers) worker.join();
    }

    // The pattern pins the colour codes, a UTC time with six fraction digits and the target, and
    // captures the thread and message numbers.
    const std::regex line(
        "\x1b\\[2m\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z\x1b\\[0m \x1b\\[32m "
        "INFO\x1b\\[0m \x1b\\[2mkavlion::forwarder\x1b\\[0m\x1b\\[2m:\x1b\\[0m t(\\d+) n(\\d+) "
        "p{300}");
    const std::string text = test::read_file(path);
    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A final fragment without a line feed would be a line cut short.
        ASSERT_NE(end, std::string::npos) << "last line unterminated";
        const std::string one = text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        // A pair seen twice fails here; with no duplicates, the count of 3200 below shows none was
        // lost.
        EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << one;
        start = end + 1;
    }
    EXPECT_EQ(seen.size(), std::size_t{threads * per_thread});
}
