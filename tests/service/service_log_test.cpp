#include "service/service_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "../log/test_support.hpp"
#include "../support/unsafe_folders.hpp"
#include "log/log.hpp"

using namespace kavlion;
namespace fs = std::filesystem;

namespace {

const std::string time_pattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

class ServiceLog : public ::testing::Test {
protected:
    void SetUp() override { log::install(nullptr); }
    // Dropping the destination closes the file, so the folder can be removed.
    void TearDown() override { log::install(nullptr); }

    fs::path logs() const { return folder.path() / "logs"; }
    fs::path file(const char* name) const { return logs() / name; }

    test::TempFolder folder;
};

// The service's three levels, as regular expressions over the whole file.
std::string expected_lines(bool colour) {
    const auto line = [&](const char* code, const char* level, const char* target,
                          const char* message) {
        if (!colour) return time_pattern + " " + level + " " + target + ": " + message + "\n";
        return "\x1b\\[2m" + time_pattern + "\x1b\\[0m \x1b\\[" + code + "m" + level +
               "\x1b\\[0m \x1b\\[2m" + target + "\x1b\\[0m\x1b\\[2m:\x1b\\[0m " + message + "\n";
    };
    return line("32", " INFO", "kavlion::service", "service stopping") +
           line("33", " WARN", "kavlion::forwarder", "UDP bind 127\\.0\\.0\\.1:53 failed") +
           line("31", "ERROR", "kavlion::service", "service error: 拒绝访问");
}

void log_three_levels_and_hidden_ones() {
    log::info("kavlion::service", "service stopping");
    log::debug("kavlion::service", "hidden");
    log::warn("kavlion::forwarder", "UDP bind {} failed", "127.0.0.1:53");
    log::trace("kavlion::forwarder", "hidden");
    log::error("kavlion::service", "service error: {}", "拒绝访问");
}

}  // namespace

TEST_F(ServiceLog, LinesCarryTargetAndColourUnlessNoColorHoldsText) {
    struct Case {
        const char* name;
        std::optional<std::string> no_color;  // nullopt: not set
        bool invalid_text;
        bool colour;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false, true},
        {"one", "1", false, false},
        {"empty", "", false, true},
        {"not text", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::install(nullptr);
        const test::TempFolder service_folder;
        {
            const auto env = c.invalid_text ? test::ScopedEnv::invalid_text("NO_COLOR")
                                            : test::ScopedEnv("NO_COLOR", c.no_color);
            service::setup_service_log(service_folder.path());
        }
        log_three_levels_and_hidden_ones();
        log::install(nullptr);
        const std::string text = test::read_file(service_folder.path() / "logs" / "kavlion.log");
        EXPECT_TRUE(std::regex_match(text, std::regex(expected_lines(c.colour)))) << text;
    }
}

TEST_F(ServiceLog, RotatesAtStartOnlyFromTenMebibytes) {
    struct Case {
        const char* name;
        std::uintmax_t size;
        int older_present;  // kavlion.log.1 .. .{n} exist before the start
        bool rotated;
    };
    const Case cases[] = {
        {"one byte short", service::SERVICE_LOG_ROTATE_SIZE - 1, 0, false},
        {"exactly the limit", service::SERVICE_LOG_ROTATE_SIZE, 0, true},
        {"only the first older file", service::SERVICE_LOG_ROTATE_SIZE, 1, true},
        {"all three older files", service::SERVICE_LOG_ROTATE_SIZE + 5, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::install(nullptr);
        const test::TempFolder service_folder;
        const fs::path dir = service_folder.path() / "logs";
        const auto at = [&](int n) {
            return dir / (n == 0 ? std::string("kavlion.log") : "kavlion.log." + std::to_string(n));
        };
        fs::create_directories(dir);
        test::write_file(at(0), "current\n");
        fs::resize_file(at(0), c.size);
        for (int n = 1; n <= c.older_present; ++n)
            test::write_file(at(n), "older " + std::to_string(n));

        const test::ScopedEnv env("NO_COLOR", "1");
        service::setup_service_log(service_folder.path());
        log::info("kavlion::service", "started");
        log::install(nullptr);

        const std::string current = test::read_file(at(0));
        if (!c.rotated) {
            ASSERT_GT(current.size(), c.size);
            EXPECT_TRUE(current.starts_with("current\n"));
            EXPECT_TRUE(
                std::regex_match(current.substr(c.size),
                                 std::regex(time_pattern + "  INFO kavlion::service: started\n")));
            EXPECT_FALSE(fs::exists(at(1)));
            continue;
        }
        EXPECT_TRUE(std::regex_match(
            current, std::regex(time_pattern + "  INFO kavlion::service: started\n")))
            << current.substr(0, 200);
        EXPECT_EQ(fs::file_size(at(1)), c.size);
        EXPECT_EQ(test::read_head(at(1), 8), "current\n");
        // Each older file moved up by one; the oldest is gone.
        for (int n = 1; n <= c.older_present && n < service::SERVICE_LOG_BACKUPS; ++n) {
            EXPECT_EQ(test::read_file(at(n + 1)), "older " + std::to_string(n));
        }
        EXPECT_EQ(fs::exists(at(c.older_present + 1)),
                  c.older_present < service::SERVICE_LOG_BACKUPS);
        EXPECT_FALSE(fs::exists(at(service::SERVICE_LOG_BACKUPS + 1)));
    }
}

TEST_F(ServiceLog, AFileInPlaceOfTheLogFolderLeavesTheServiceWithoutALog) {
    test::write_file(logs(), "not a folder");
    service::setup_service_log(folder.path());
    EXPECT_FALSE(log::enabled(log::Level::Error));
    log::error("kavlion::service", "nowhere to go");
    EXPECT_EQ(test::read_file(logs()), "not a folder");
}

TEST_F(ServiceLog, CreatesMissingParentFoldersAndAppendsAcrossStarts) {
    const fs::path service_folder = folder.path() / "ProgramData" / "Kavlion";
    for (int start = 0; start < 2; ++start) {
        log::install(nullptr);
        const test::ScopedEnv env("NO_COLOR", "1");
        service::setup_service_log(service_folder);
        log::info("kavlion::service", "start {}", start);
    }
    log::install(nullptr);
    const std::string text = test::read_file(service_folder / "logs" / "kavlion.log");
    EXPECT_TRUE(
        std::regex_match(text, std::regex(time_pattern + "  INFO kavlion::service: start 0\n" +
                                          time_pattern + "  INFO kavlion::service: start 1\n")))
        << text;
}

TEST_F(ServiceLog, LinksAsTheLogFolderOrItsFilesAreNotFollowed) {
    const test::TempFolder outside_folder;
    const fs::path outside = outside_folder.path();
    test::write_file(outside / "theirs", "theirs");

    // The folder itself: no log, and nothing written where it points.
    ASSERT_TRUE(test::make_link(outside, logs()));
    service::setup_service_log(folder.path());
    EXPECT_FALSE(log::enabled(log::Level::Error));
    EXPECT_FALSE(fs::exists(outside / "kavlion.log"));
    test::remove_link(logs());

#ifndef _WIN32
    // Linux alone: Wine shows a linked file as a plain one and deletes or renames what it points
    // to in every call that names it, however the file is opened; it makes no links of its own.
    const auto full = [&](const fs::path& path) {
        test::write_file(path, "current\n");
        fs::resize_file(path, service::SERVICE_LOG_ROTATE_SIZE);
    };

    // The oldest file, at a rotation: what it points to is neither deleted nor renamed, and the
    // link stays.
    fs::create_directory(logs());
    full(file("kavlion.log"));
    test::write_file(file("kavlion.log.2"), "older 2");
    ASSERT_TRUE(test::make_link(outside / "theirs", file("kavlion.log.3")));
    service::setup_service_log(folder.path());
    log::install(nullptr);
    EXPECT_EQ(test::read_file(outside / "theirs"), "theirs");
    EXPECT_TRUE(fs::is_symlink(file("kavlion.log.3")));
    EXPECT_EQ(fs::file_size(file("kavlion.log.1")), service::SERVICE_LOG_ROTATE_SIZE);

    // Renamed from: a link as the newest older file stays where it is.
    fs::remove(file("kavlion.log.1"));
    ASSERT_TRUE(test::make_link(outside / "theirs", file("kavlion.log.1")));
    full(file("kavlion.log"));
    service::setup_service_log(folder.path());
    log::install(nullptr);
    EXPECT_EQ(test::read_file(outside / "theirs"), "theirs");
    EXPECT_TRUE(fs::is_symlink(file("kavlion.log.1")));
    EXPECT_TRUE(fs::is_symlink(file("kavlion.log.3")));

    // The current file: not appended to through the link.
    fs::remove(file("kavlion.log"));
    ASSERT_TRUE(test::make_link(outside / "theirs", file("kavlion.log")));
    service::setup_service_log(folder.path());
    EXPECT_FALSE(log::enabled(log::Level::Error));
    EXPECT_EQ(test::read_file(outside / "theirs"), "theirs");
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "theirs");
#endif
}
