#include "service/service_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../log/test_support.hpp"
#include "../support/unsafe_folders.hpp"
#include "log/log.hpp"
#include "platform/path_text.hpp"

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

// A file in the place of the service folder or of `logs` is refused as a link there is (the start
// then fails with that), and the lines go to the system's log, none into the file.
TEST_F(ServiceLog, AFileInPlaceOfTheServiceOrLogFolderIsRefused) {
    for (const fs::path& planted : {folder.path() / "Kavlion", logs()}) {
        SCOPED_TRACE(planted.filename().string());
        log::install(nullptr);
        test::write_file(planted, "not a folder");
        const fs::path service_folder = planted == logs() ? folder.path() : planted;
        const auto refused = service::setup_service_log(service_folder);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), platform::path_text(planted) + " 不是文件夹，拒绝使用");
        EXPECT_TRUE(log::enabled(log::Level::Error));
        log::error("kavlion::service", "to the system's log");
        EXPECT_EQ(test::read_file(planted), "not a folder");
    }
}

// A current file that others could have made or reached is not written: the set-up refuses it
// (the start then fails with that) and the lines go to the system's log.
TEST_F(ServiceLog, ALogFileOfAnotherOrWithASecondNameIsRefused) {
    const test::TempFolder outside;
    const fs::path theirs = outside.path() / "theirs";
    test::write_file(theirs, "theirs\n");
    fs::create_directories(logs());
    fs::create_hard_link(theirs, file("kavlion.log"));
    const auto linked = service::setup_service_log(folder.path());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().full(),
              "文件 " + platform::path_text(file("kavlion.log")) +
                  " 的所有者、权限或链接数允许管理员和系统以外的用户修改，拒绝使用");
    EXPECT_TRUE(log::enabled(log::Level::Error));
    log::error("kavlion::service", "service error: refused");
    EXPECT_EQ(test::read_file(theirs), "theirs\n");
#ifndef _WIN32
    log::install(nullptr);
    fs::remove(file("kavlion.log"));
    if (::geteuid() == 0) {
        test::write_file(file("kavlion.log"), "theirs\n");
        ASSERT_EQ(::chown(file("kavlion.log").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(service::setup_service_log(folder.path()));
        log::error("kavlion::service", "service error: refused");
        EXPECT_EQ(test::read_file(file("kavlion.log")), "theirs\n");
    }
#endif
}

#ifndef _WIN32
TEST_F(ServiceLog, APipeAsTheLogFileIsRefusedWithoutWaitingForAReader) {
    fs::create_directories(logs());
    ASSERT_EQ(::mkfifo(file("kavlion.log").c_str(), 0644), 0);
    const std::string refusal =
        platform::path_text(file("kavlion.log")) + " 不是普通文件，拒绝使用";
    // No reader, then a reader: a blocking open would wait in the first case and hand the lines
    // to whoever reads in the second. A hang fails the test by its time limit.
    const auto alone = service::setup_service_log(folder.path());
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().full(), refusal);
    log::install(nullptr);
    const int reader = ::open(file("kavlion.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto read = service::setup_service_log(folder.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), refusal);
    log::error("kavlion::service", "service error: refused");
    char buffer[64];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}
#endif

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

    // The folder itself: refused, and nothing written where it points.
    ASSERT_TRUE(test::make_link(outside, logs()));
    const auto refused = service::setup_service_log(folder.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(),
              platform::path_text(logs()) + " 是符号链接或重解析点，拒绝跟随");
    log::error("kavlion::service", "service error: refused");
    log::install(nullptr);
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

    // The current file: refused, not appended to through the link.
    fs::remove(file("kavlion.log"));
    ASSERT_TRUE(test::make_link(outside / "theirs", file("kavlion.log")));
    const auto link = service::setup_service_log(folder.path());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().full(),
              platform::path_text(file("kavlion.log")) + " 不是普通文件，拒绝使用");
    log::error("kavlion::service", "service error: refused");
    EXPECT_EQ(test::read_file(outside / "theirs"), "theirs");
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "theirs");
#endif
}
