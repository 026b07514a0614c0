#include "service/service_command.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"
#include "../support/program_folder.hpp"
#include "../support/unsafe_folders.hpp"
#include "log/log.hpp"
#include "model/rules_file.hpp"
#include "platform/folder_access.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "service/service_log.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace kavlion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Two rules, the second disabled: both travel to the service.
const std::string desktop_rules = R"([
  {
    "id": "6f1c2d3e-4a5b-4c6d-8e7f-901234567890",
    "name": "网页",
    "protocol": "Tcp",
    "listen": "127.0.0.1:18080",
    "target": "example.com:80",
    "enabled": true
  },
  {
    "id": "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",
    "name": "dns",
    "protocol": "Udp",
    "listen": "127.0.0.1:18053",
    "target": "127.0.0.1:53",
    "enabled": false
  }
])";

const std::string one_rule = R"([
  {
    "id": "6f1c2d3e-4a5b-4c6d-8e7f-901234567890",
    "name": "只有一条",
    "protocol": "Both",
    "listen": "127.0.0.1:18081",
    "target": "example.com:81",
    "enabled": true
  }
])";

// Folders of their own for both rules files, and the printed lines collected.
class CommandFixture : public ::testing::Test {
  protected:
    CommandFixture() {
        fs::create_directories(desktop());
        env.desktop_folder = desktop();
        env.service_folder = service();  // created by the commands that copy
        env.print = [this](std::string_view line) { printed += line; };
        // The test's account stands for the system's here: what it made is not moved aside.
        env.own_account = platform::OwnAccount::Trusted;
    }

    fs::path desktop() const { return folder.path() / "desktop"; }
    fs::path service() const { return folder.path() / "service"; }
    void write_desktop_rules(const std::string& text) const {
        test::write_file(desktop() / "rules.json", text);
    }
    std::vector<model::Rule> rules_in(const fs::path& dir) const {
        auto rules = model::load_rules(dir);
        EXPECT_TRUE(rules) << rules.error().full();
        return rules.value_or(std::vector<model::Rule>{});
    }
    // Copies the desktop rules into `to`; its error in full, or "" on success.
    std::string sync(const fs::path& to) {
        env.service_folder = to;
        const auto result = service::sync_service_rules(env);
        return result ? std::string() : result.error().full();
    }
    // Runs a command; its error in full, or "" on success.
    std::string run(std::string_view arg) {
        const auto result = service::run_service_command(arg, env);
        return result ? std::string() : result.error().full();
    }

    test::TempFolder folder;
    service::ServiceCommandEnv env;
    std::string printed;
};

using ServiceCommand = CommandFixture;

// Keeps the events written while it is installed.
class EventRecorder : public log::Destination {
  public:
    void write(const log::Event& event) override {
        events.push_back(fmt::format("{} {}", event.target, event.message));
    }
    std::vector<std::string> events;
};

}  // namespace

TEST_F(ServiceCommand, OnlyTheExactWordsAreCommands) {
    for (const std::string_view arg :
         {"Stop", "START", "Install", "UNINSTALL", "--Service", " stop", "stop ", "", "-service",
          "stop\n", "install now", "停止"}) {
        const auto result = service::run_service_command(arg, env);
        ASSERT_FALSE(result) << arg;
        EXPECT_EQ(result.error().chain(),
                  std::vector<std::string>{"未知命令: " + std::string(arg)});
    }
    const auto nul = service::run_service_command(std::string_view("stop\0", 5), env);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().full(), "未知命令: " + std::string("stop\0", 5));
    EXPECT_EQ(service::unknown_command_error("x").full(), "未知命令: x");

    // Nothing was touched: no service rules, nothing printed.
    EXPECT_FALSE(fs::exists(service()));
    EXPECT_EQ(printed, "");
}

TEST_F(ServiceCommand, SyncCopiesEveryRuleAndAnEmptyListForAMissingFile) {
    write_desktop_rules(desktop_rules);
    auto recorder = std::make_shared<EventRecorder>();
    log::install(recorder);
    const auto synced = sync(service());
    log::install(nullptr);
    ASSERT_EQ(synced, "");
    EXPECT_EQ(rules_in(service()), rules_in(desktop()));
    EXPECT_EQ(rules_in(service()).size(), 2u);
    EXPECT_EQ(recorder->events,
              std::vector<std::string>{fmt::format("kavlion::service 已同步 2 条规则到 {}",
                                                   platform::path_text(service()))});

    // No desktop file: the service file is rewritten as an empty list.
    fs::remove(desktop() / "rules.json");
    ASSERT_EQ(sync(service()), "");
    EXPECT_TRUE(fs::exists(service() / "rules.json"));
    EXPECT_TRUE(rules_in(service()).empty());
}

TEST_F(ServiceCommand, SyncFailuresSayWhichSideFailed) {
    write_desktop_rules("[1]");
    env.service_folder = service();
    const auto unreadable = service::sync_service_rules(env);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().short_text(), "读取图形界面规则失败，未同步服务配置");
    EXPECT_GE(unreadable.error().chain().size(), 2u);
    EXPECT_FALSE(fs::exists(service()));

    write_desktop_rules(desktop_rules);
    test::write_file(folder.path() / "file", "not a folder");
    const fs::path under_a_file = folder.path() / "file" / "ProgramData" / "Kavlion";
    EXPECT_EQ(sync(under_a_file)
                  .rfind("写入 Windows 服务规则失败: 创建文件夹 " +
                             platform::path_text(under_a_file.parent_path()) + " 失败: ",
                         0),
              0u);
    EXPECT_EQ(test::read_file(folder.path() / "file"), "not a folder");
    EXPECT_EQ(printed, "");
}

namespace {

// The one line that tells where `from` went, and that place; empty when the line is not so.
fs::path moved_to(const std::string& printed, const fs::path& from) {
    const std::string start = platform::path_text(from) + " 不可信，已移到 ";
    if (!printed.starts_with(start) || !printed.ends_with("\n")) return {};
    const std::string to = printed.substr(start.size(), printed.size() - start.size() - 1);
    // "{name}.untrusted-YYYYMMDDTHHMMSSZ-" and 16 random hexadecimal digits, beside it.
    const std::regex name(R"(\.untrusted-\d{8}T\d{6}Z-[0-9a-f]{16})");
    const std::string text = platform::path_text(from);
    if (!to.starts_with(text) || !std::regex_match(to.substr(text.size()), name)) return {};
    return fs::path(std::u8string(to.begin(), to.end()));
}

bool trusted_folder(const fs::path& dir) {
    return platform::folder_trust(dir, platform::OwnAccount::Trusted) ==
           platform::FolderTrust::Trusted;
}

}  // namespace

// Whatever others could have put in the service folder's place, or the folder that held it: the
// whole entry goes aside with what it holds, a new folder is made, and nothing of the old one is
// read or written, by the copy or by the service's log.
TEST_F(ServiceCommand, SyncMovesAnUntrustedServiceFolderAsideWholeAndMakesANewOne) {
    write_desktop_rules(desktop_rules);
    const test::TempFolder outside_folder;
    const fs::path outside = outside_folder.path();
    test::write_file(outside / "theirs", "theirs");
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> plant;
        // What the entry moved aside still holds, checked there.
        std::function<void(const fs::path& aside)> check;
    };
    const std::vector<Case> cases = {
        {"open to everyone, with folders as the rules files",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "rules.json");
             fs::create_directories(dir / "rules.json.tmp");
             test::write_file(dir / "rules.json" / "x", "x");
             ASSERT_TRUE(test::open_to_everyone(dir));
         },
         [](const fs::path& aside) {
             EXPECT_EQ(test::read_file(aside / "rules.json" / "x"), "x");
             EXPECT_TRUE(fs::is_directory(aside / "rules.json.tmp"));
         }},
        {"open to everyone, with logs a link",
         [&](const fs::path& dir) {
             fs::create_directories(dir);
             ASSERT_TRUE(test::make_link(outside, dir / "logs"));
             ASSERT_TRUE(test::open_to_everyone(dir));
         },
         [](const fs::path& aside) { EXPECT_TRUE(platform::is_link(aside / "logs")); }},
        {"open to everyone, with the log file a second name of another file",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "logs");
             fs::create_hard_link(outside / "theirs", dir / "logs" / "kavlion.log");
             ASSERT_TRUE(test::open_to_everyone(dir));
         },
         [](const fs::path& aside) {
             EXPECT_EQ(test::read_file(aside / "logs" / "kavlion.log"), "theirs");
         }},
        {"a file in the folder's place",
         [](const fs::path& dir) { test::write_file(dir, "a file"); },
         [](const fs::path& aside) { EXPECT_EQ(test::read_file(aside), "a file"); }},
#ifndef _WIN32
        // Linux: Wine renames what a linked folder points to, whatever the call.
        {"a link in the folder's place",
         [&](const fs::path& dir) { ASSERT_TRUE(test::make_link(outside, dir)); },
         [](const fs::path& aside) { EXPECT_TRUE(platform::is_link(aside)); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempFolder program_data;
        const fs::path dir = program_data.path() / "Kavlion";
        c.plant(dir);
        if (HasFatalFailure()) return;
        printed.clear();

        ASSERT_EQ(sync(dir), "");
        const fs::path aside = moved_to(printed, dir);
        ASSERT_FALSE(aside.empty()) << printed;
        c.check(aside);
        EXPECT_TRUE(trusted_folder(dir));
        EXPECT_TRUE(trusted_folder(dir / "logs"));
        EXPECT_FALSE(platform::is_link(dir / "logs"));
        EXPECT_EQ(rules_in(dir), rules_in(desktop()));
        EXPECT_FALSE(fs::exists(dir / "logs" / "kavlion.log"));

        // The service's log goes into the new folder, never through what was planted.
        {
            const test::ScopedEnv no_color("NO_COLOR", "1");
            EXPECT_EQ(service::setup_service_log(dir), service::ServiceLogTarget::File);
        }
        log::info("kavlion::service", "started");
        log::install(nullptr);
        EXPECT_TRUE(test::read_file(dir / "logs" / "kavlion.log")
                        .ends_with(" INFO kavlion::service: started\n"));
        EXPECT_EQ(test::read_file(outside / "theirs"), "theirs");
        EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "theirs");
        if (platform::is_link(aside)) test::remove_link(aside);
        if (platform::is_link(aside / "logs")) test::remove_link(aside / "logs");
    }
}

// Where an entry goes must not be known in advance, or anyone could make folders there first and
// hold up every move: folders under each name the time alone would give, this second and the
// next, are left as they are and the move succeeds.
TEST_F(ServiceCommand, SyncMovesAsideWhereEveryNameOfTheTimeIsTaken) {
    write_desktop_rules(desktop_rules);
    const test::TempFolder program_data;
    const fs::path dir = program_data.path() / "Kavlion";
    test::write_file(dir, "a file");
    std::vector<fs::path> planted;
    const std::time_t now = std::time(nullptr);
    for (const std::time_t second : {now, now + 1}) {
        const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(second));
        for (int n = 1; n <= 100; ++n) {
            fs::path name = dir;
            name += ".untrusted-" + stamp;
            if (n > 1) name += "-" + std::to_string(n);
            ASSERT_TRUE(fs::create_directory(name)) << name;
            planted.push_back(name);
        }
    }

    ASSERT_EQ(sync(dir), "");
    const fs::path aside = moved_to(printed, dir);
    ASSERT_FALSE(aside.empty()) << printed;
    EXPECT_EQ(test::read_file(aside), "a file");
    EXPECT_TRUE(trusted_folder(dir));
    EXPECT_EQ(rules_in(dir), rules_in(desktop()));
    for (const fs::path& name : planted) {
        EXPECT_TRUE(fs::is_directory(name) && fs::is_empty(name)) << name;
    }
}

#ifndef _WIN32
TEST_F(ServiceCommand, SyncMovesAsideAnotherUsersFolderThatShutsEveryoneOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    write_desktop_rules(desktop_rules);
    fs::create_directories(service());
    test::write_file(service() / "rules.json", "[]");
    ASSERT_EQ(::chown(service().c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(service().c_str(), 0), 0);
    ASSERT_EQ(sync(service()), "");
    const fs::path aside = moved_to(printed, service());
    ASSERT_FALSE(aside.empty()) << printed;
    EXPECT_EQ(test::read_file(aside / "rules.json"), "[]");
    EXPECT_TRUE(trusted_folder(service()));
    EXPECT_EQ(rules_in(service()), rules_in(desktop()));
}
#endif

// Inside a folder the service trusts, only its administrators could have put these; the copy
// moves aside what the service would refuse, so that neither it nor the service is held up.
TEST_F(ServiceCommand, SyncMovesAsideWhatTheServiceWouldRefuseInATrustedFolder) {
    write_desktop_rules(desktop_rules);
    ASSERT_EQ(sync(service()), "");
    ASSERT_EQ(printed, "");
    fs::remove(service() / "rules.json");
    fs::create_directories(service() / "rules.json" / "x");
    fs::create_directories(service() / "rules.json.tmp");
    const test::TempFolder outside;
    test::write_file(outside.path() / "theirs", "theirs");
    fs::create_hard_link(outside.path() / "theirs", service() / "logs" / "kavlion.log");

    ASSERT_EQ(sync(service()), "");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < printed.size();) {
        const auto end = printed.find('\n', at);
        lines.push_back(printed.substr(at, end + 1 - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << printed;
    const fs::path rules = moved_to(lines[0], service() / "rules.json");
    const fs::path tmp = moved_to(lines[1], service() / "rules.json.tmp");
    const fs::path log = moved_to(lines[2], service() / "logs" / "kavlion.log");
    EXPECT_TRUE(fs::is_directory(rules / "x")) << printed;
    EXPECT_TRUE(fs::is_directory(tmp)) << printed;
    EXPECT_EQ(test::read_file(log), "theirs") << printed;
    EXPECT_EQ(rules_in(service()), rules_in(desktop()));
    EXPECT_FALSE(fs::exists(service() / "logs" / "kavlion.log"));

    // The next copy finds nothing to move.
    printed.clear();
    ASSERT_EQ(sync(service()), "");
    EXPECT_EQ(printed, "");
}

#ifdef _WIN32
TEST_F(ServiceCommand, AFolderThatCannotBeMovedAsideFailsTheCopyAndChangesNothing) {
    write_desktop_rules(desktop_rules);
    fs::create_directories(service());
    test::write_file(service() / "rules.json", "[]");
    ASSERT_TRUE(test::open_to_everyone(service()));
    // Held open by someone else without sharing its deletion.
    const HANDLE held =
        CreateFileW(service().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string error = sync(service());
    CloseHandle(held);
    const std::string start = "写入 Windows 服务规则失败: 把 " + platform::path_text(service()) +
                              " 移到 " + platform::path_text(service()) + ".untrusted-";
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_NE(error.find(" 失败: "), std::string::npos) << error;
    EXPECT_NE(error.find("(os error 32)"), std::string::npos) << error;
    EXPECT_EQ(printed, "");
    EXPECT_EQ(test::read_file(service() / "rules.json"), "[]");
    EXPECT_FALSE(fs::exists(service() / "logs"));
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".untrusted-"), std::string::npos);
    }
}
#endif

#ifndef _WIN32

namespace {

const std::string unit = "KavlionService.service";
const std::string show = "show --property=LoadState,ActiveState,SubState -- " + unit;

// A script standing in for systemctl, in a folder whose name would break any command line
// pieced together for a shell. It records each call's arguments as one line, answers
// `show` from a state the test sets, and answers every other verb with success, or with
// systemctl's refusal (exit status 4) once refusing.
class FakeSystemd {
  public:
    FakeSystemd() {
        folder_ = temp_.path() / "fake systemd $HOME;x";
        fs::create_directories(folder_ / "units");
        test::write_file(program(), R"(#!/bin/sh
here="${0%/*}"
printf '%s\n' "$*" >> "$here/calls"
if [ "$1" = show ]; then cat "$here/state"; exit 0; fi
if [ -f "$here/refuse" ]; then echo "Failed to $1: Access denied" >&2; exit 4; fi
exit 0
)");
        fs::permissions(program(), fs::perms::owner_all);
        set_state("not-found", "inactive", "dead");
    }

    fs::path program() const { return folder_ / "systemctl"; }
    fs::path units() const { return folder_ / "units"; }
    fs::path unit_file() const { return units() / unit; }

    void set_state(const char* load, const char* active, const char* sub) const {
        test::write_file(
            folder_ / "state",
            fmt::format("LoadState={}\nActiveState={}\nSubState={}\n", load, active, sub));
    }
    void refuse() const { test::write_file(folder_ / "refuse", ""); }

    // The calls since the last look.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / "calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(folder_ / "calls");
        return lines;
    }

    platform::SystemctlOptions options() const {
        return {
            .program = program(), .time_limit = std::chrono::seconds(10), .unit_folder = units()};
    }

  private:
    test::TempFolder temp_;
    fs::path folder_;
};

class SystemdCommand : public CommandFixture {
  protected:
    SystemdCommand() {
        env.systemctl = systemd.options();
        // A program in the build tree, which "install" accepts, at a path that must be quoted.
        env.executable = programs.path() / "kavlion";
        test::write_file(env.executable, "");
    }
    std::string expected_unit() const {
        return fmt::format(
            "[Unit]\n"
            "Description=Kavlion 端口转发服务\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"{}\" --service\n"
            "Restart=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n",
            env.executable.string());
    }
    test::ProgramFolder programs{"systemd"};
    FakeSystemd systemd;
};

}  // namespace

TEST_F(SystemdCommand, InstallWritesTheUnitOnceAndEnablesIt) {
    write_desktop_rules(desktop_rules);
    EXPECT_EQ(run("install"), "");
    EXPECT_EQ(printed, "服务 'KavlionService' 安装成功\n");
    EXPECT_EQ(test::read_file(systemd.unit_file()), expected_unit());
    EXPECT_THAT(systemd.calls(), ElementsAre("daemon-reload", "enable -- " + unit));
    EXPECT_EQ(rules_in(service()).size(), 2u);

    // Again: refused as an existing service, after the rules were copied; the unit stays.
    printed.clear();
    write_desktop_rules(one_rule);
    EXPECT_EQ(run("install"),
              "IO error in winapi call: The specified service already exists. (os error 1073)");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(rules_in(service()), rules_in(desktop()));
    EXPECT_EQ(test::read_file(systemd.unit_file()), expected_unit());
    EXPECT_TRUE(systemd.calls().empty());
}

TEST_F(SystemdCommand, EachCommandAsksSystemdAndAnswersAsWindowsDoes) {
    struct Case {
        const char* what;
        const char* command;
        const char* active;  // the unit's state before the command; nullptr: no unit
        bool refused;
        std::vector<std::string> calls;
        const char* error;  // nullptr: success
        const char* printed;
    };
    const std::string start = "start --no-block -- " + unit;
    const std::string stop = "stop --no-block -- " + unit;
    // clang-format off
    const Case cases[] = {
        {"start a stopped service", "start", "inactive", false, {show, start}, nullptr,
         "服务已启动\n"},
        {"start a failed service", "start", "failed", false, {show, start}, nullptr,
         "服务已启动\n"},
        {"start a running service", "start", "active", false, {show},
         "An instance of the service is already running. (os error 1056)", ""},
        {"start a missing service", "start", nullptr, false, {show},
         "The specified service does not exist as an installed service. (os error 1060)", ""},
        {"start refused", "start", "inactive", true, {show, start}, "Access is denied. (os error 5)",
         ""},
        {"stop a running service", "stop", "active", false, {show, stop}, nullptr, "服务已停止\n"},
        {"stop a starting service", "stop", "activating", false, {show, stop}, nullptr,
         "服务已停止\n"},
        {"stop a stopped service", "stop", "inactive", false, {show},
         "The service has not been started. (os error 1062)", ""},
        {"stop a missing service", "stop", nullptr, false, {show},
         "The specified service does not exist as an installed service. (os error 1060)", ""},
        {"stop refused", "stop", "active", true, {show, stop}, "Access is denied. (os error 5)",
         ""},
        // Uninstall sends no stop, whatever the state.
        {"uninstall a running service", "uninstall", "active", false,
         {"disable -- " + unit, "daemon-reload"}, nullptr, "服务 'KavlionService' 已卸载\n"},
        {"uninstall a missing service", "uninstall", nullptr, false, {},
         "The specified service does not exist as an installed service. (os error 1060)", ""},
        {"uninstall refused", "uninstall", "inactive", true, {"disable -- " + unit},
         "Access is denied. (os error 5)", ""},
        {"install refused", "install", nullptr, true, {"daemon-reload"},
         "Access is denied. (os error 5)", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystemd fake;
        env.systemctl = fake.options();
        printed.clear();
        if (c.active != nullptr) {
            test::write_file(fake.unit_file(), expected_unit());
            fake.set_state("loaded", c.active, "dead");
        }
        if (c.refused) fake.refuse();

        const auto error = run(c.command);
        EXPECT_EQ(fake.calls(), c.calls);
        EXPECT_EQ(error, c.error ? std::string("IO error in winapi call: ") + c.error : "");
        EXPECT_EQ(printed, c.printed);
        if (std::string_view(c.command) == "uninstall" && !c.refused) {
            EXPECT_FALSE(fs::exists(fake.unit_file()));
        }
    }
}

TEST_F(SystemdCommand, StartAndInstallCopyTheRulesFirst) {
    write_desktop_rules(desktop_rules);
    systemd.set_state("loaded", "active", "running");
    EXPECT_THAT(run("start"), HasSubstr("(os error 1056)"));
    EXPECT_EQ(rules_in(service()), rules_in(desktop()));

    // Unreadable desktop rules end the command before systemd is asked.
    write_desktop_rules("{");
    for (const char* command : {"start", "install"}) {
        EXPECT_THAT(run(command), HasSubstr("读取图形界面规则失败，未同步服务配置: ")) << command;
    }
    EXPECT_TRUE(systemd.calls() == std::vector<std::string>{show});
    EXPECT_FALSE(fs::exists(systemd.unit_file()));
    EXPECT_EQ(rules_in(service()).size(), 2u);
    EXPECT_EQ(printed, "");
}

// The service runs its program as root: whoever may change it, or a folder on the way to it,
// would run code as root. Refused before anything is copied or registered.
TEST_F(SystemdCommand, InstallRefusesAProgramOthersMayChange) {
    write_desktop_rules(desktop_rules);
    const fs::path open = programs.path() / "everyone";
    const test::TempFolder temp("install");
    for (const fs::path& dir : {open, temp.path()}) {
        fs::create_directories(dir);
        ASSERT_TRUE(test::open_to_everyone(dir));
        fs::copy_file(env.executable, dir / "kavlion");
    }
    const std::string refused =
        " 或其上层文件夹可被其他用户修改，服务会以 root 权限运行它，拒绝安装服务；"
        "请把程序放到只有 root 可以修改的文件夹，例如 /opt/kavlion";
    const std::string others = " 的所有者或权限允许 root 和安装服务的用户以外的用户修改";

    env.executable = open / "kavlion";
    auto installed = service::run_service_command("install", env);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(),
              (std::vector<std::string>{"程序 " + env.executable.string() + refused,
                                        open.string() + others}));

    // In the system's temporary folder: that one, or the folder made in it, is named.
    env.executable = temp.path() / "kavlion";
    installed = service::run_service_command("install", env);
    ASSERT_FALSE(installed);
    ASSERT_EQ(installed.error().chain().size(), 2u);
    EXPECT_EQ(installed.error().chain()[0], "程序 " + env.executable.string() + refused);
    EXPECT_THAT(installed.error().chain()[1], ::testing::EndsWith(others));

    // A program that cannot be looked at is not taken on trust either.
    env.executable = programs.path() / "missing";
    installed = service::run_service_command("install", env);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(),
              "无法确认程序 " + env.executable.string() +
                  " 不可被其他用户修改，拒绝安装服务: 读取 " + env.executable.string() +
                  " 的所有者和权限失败: " + platform::os_error_text(ENOENT));

    EXPECT_TRUE(systemd.calls().empty());
    EXPECT_FALSE(fs::exists(systemd.unit_file()));
    EXPECT_FALSE(fs::exists(service()));
    EXPECT_EQ(printed, "");
}

TEST_F(SystemdCommand, TheServiceWordGoesToTheDispatcher) {
    // Outside the service manager the dispatcher cannot start; nothing else is touched.
    EXPECT_FALSE(service::run_service_command("--service", env));
    EXPECT_TRUE(systemd.calls().empty());
    EXPECT_FALSE(fs::exists(service()));
}

#else  // _WIN32

namespace {

DWORD state_of(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof status, &needed)
               ? status.dwCurrentState
               : 0;
}

bool wait_for_state(SC_HANDLE service, DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state_of(service) != state) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Stops and deletes a KavlionService that an earlier failed run left behind.
void remove_service() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return;
    SC_HANDLE service =
        OpenServiceW(manager, L"KavlionService", SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (service != nullptr) {
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        wait_for_state(service, SERVICE_STOPPED);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

class ScmCommand : public CommandFixture {
  protected:
    ScmCommand() {
        wchar_t path[MAX_PATH];
        const DWORD len = GetModuleFileNameW(nullptr, path, MAX_PATH);
        // A copy where "install" accepts it, wherever the checkout stands; the stand-in's path
        // holds no blank.
        std::random_device random;
        programs_ = test::ProgramFolder::base() /
                    fmt::format("kavlion-scm-{:08x}{:08x}", random(), random());
        fs::create_directories(programs_);
        env.executable = programs_ / "test_service_host.exe";
        fs::copy_file(fs::path(std::wstring(path, len)).parent_path() / "test_service_host.exe",
                      env.executable);
        remove_service();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    }
    ~ScmCommand() override {
        remove_service();
        CloseServiceHandle(manager_);
        std::error_code ignored;
        fs::remove_all(programs_, ignored);
    }

    // A command's error, checking that it left no handle open.
    std::string command(std::string_view arg) {
        auto error = run(arg);
        EXPECT_EQ(platform::ScHandle::open_count(), 0u) << arg;
        return error;
    }
    SC_HANDLE open(DWORD access) const { return OpenServiceW(manager_, L"KavlionService", access); }
    // The error with which the service does not open (0 when it does).
    DWORD open_error() const {
        SC_HANDLE service = open(SERVICE_QUERY_STATUS);
        if (service == nullptr) return GetLastError();
        CloseServiceHandle(service);
        return 0;
    }

    SC_HANDLE manager_ = nullptr;
    fs::path programs_;
};

}  // namespace

TEST_F(ScmCommand, InstallStartStopAndUninstallThroughTheServiceManager) {
    EXPECT_THAT(command("stop"), HasSubstr("IO error in winapi call: "));
    EXPECT_THAT(command("stop"), HasSubstr("(os error 1060)"));
    EXPECT_THAT(command("uninstall"), HasSubstr("(os error 1060)"));

    write_desktop_rules(desktop_rules);
    ASSERT_EQ(command("install"), "");
    EXPECT_EQ(printed, "服务 'KavlionService' 安装成功\n");
    EXPECT_EQ(rules_in(service()).size(), 2u);

    SC_HANDLE handle = open(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_NE(handle, nullptr) << GetLastError();
    {
        alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        DWORD needed = 0;
        ASSERT_TRUE(QueryServiceConfigW(handle, config, sizeof buffer, &needed)) << GetLastError();
        EXPECT_EQ(config->dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
        EXPECT_EQ(config->dwStartType, DWORD{SERVICE_AUTO_START});
        EXPECT_EQ(config->dwErrorControl, DWORD{SERVICE_ERROR_NORMAL});
        // The stand-in's path holds no blank, so it stands unquoted.
        ASSERT_EQ(env.executable.wstring().find(L' '), std::wstring::npos);
        EXPECT_EQ(std::wstring(config->lpBinaryPathName), env.executable.wstring() + L" --service");
        EXPECT_EQ(std::wstring(config->lpDisplayName), L"Kavlion 端口转发服务");

        auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
        ASSERT_TRUE(QueryServiceConfig2W(handle, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer,
                                         &needed))
            << GetLastError();
        EXPECT_EQ(std::wstring(description->lpDescription),
                  L"Kavlion 本地 TCP/UDP 端口转发后台服务");
    }

    // Installed again: refused after the rules were copied.
    printed.clear();
    write_desktop_rules(one_rule);
    EXPECT_THAT(command("install"), HasSubstr("IO error in winapi call: "));
    EXPECT_THAT(command("install"), HasSubstr("(os error 1073)"));
    EXPECT_EQ(rules_in(service()), rules_in(desktop()));

    // Stopping a stopped service prints nothing.
    EXPECT_THAT(command("stop"), HasSubstr("(os error 1062)"));
    EXPECT_EQ(printed, "");

    // Start, with the rules copied again; a missing desktop file copies an empty list.
    fs::remove(desktop() / "rules.json");
    ASSERT_EQ(command("start"), "");
    EXPECT_EQ(printed, "服务已启动\n");
    EXPECT_TRUE(fs::exists(service() / "rules.json"));
    EXPECT_TRUE(rules_in(service()).empty());
    ASSERT_TRUE(wait_for_state(handle, SERVICE_RUNNING)) << state_of(handle);
    printed.clear();
    write_desktop_rules(desktop_rules);
    EXPECT_THAT(command("start"), HasSubstr("(os error 1056)"));
    EXPECT_EQ(rules_in(service()).size(), 2u);

    // Uninstall of the running service: it goes on running, no stop was sent.
    ASSERT_EQ(command("uninstall"), "");
    EXPECT_EQ(printed, "服务 'KavlionService' 已卸载\n");
    EXPECT_EQ(state_of(handle), DWORD{SERVICE_RUNNING});

    // Stop through the handle still open; once stopped and closed, the service is gone.
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(handle, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(wait_for_state(handle, SERVICE_STOPPED));
    CloseServiceHandle(handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_error() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(open_error(), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
}

TEST_F(ScmCommand, StopOfTheRunningServiceSendsTheControl) {
    ASSERT_EQ(command("install"), "");
    ASSERT_EQ(command("start"), "");
    SC_HANDLE handle = open(SERVICE_QUERY_STATUS);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(wait_for_state(handle, SERVICE_RUNNING));
    printed.clear();
    EXPECT_EQ(command("stop"), "");
    EXPECT_EQ(printed, "服务已停止\n");
    EXPECT_TRUE(wait_for_state(handle, SERVICE_STOPPED));
    CloseServiceHandle(handle);
}

// The service runs its program as LocalSystem: a program in a folder that everyone may change is
// refused before anything is copied or registered. Under Wine the list set here becomes the
// Linux mode, from which Wine makes up the descriptor the check reads.
TEST_F(ScmCommand, InstallRefusesAProgramOthersMayChange) {
    write_desktop_rules(desktop_rules);
    const test::ProgramFolder programs("scm");
    const fs::path open = programs.path() / "everyone";
    fs::create_directories(open);
    ASSERT_TRUE(test::open_to_everyone(open));
    fs::copy_file(env.executable, open / "test_service_host.exe");
    env.executable = open / "test_service_host.exe";

    EXPECT_EQ(command("install"),
              "程序 " + platform::path_text(env.executable) +
                  " 或其上层文件夹可被其他用户修改，服务会以系统权限运行它，拒绝安装服务；"
                  "请把程序放到只有管理员可以修改的文件夹，例如 C:\\Program Files\\Kavlion: " +
                  platform::path_text(open) +
                  " 的所有者或权限允许管理员、系统和安装服务的账户以外的用户修改");
    EXPECT_EQ(open_error(), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
    EXPECT_FALSE(fs::exists(service()));
    EXPECT_EQ(printed, "");
}

TEST_F(ScmCommand, UnknownWordsRegisterNothing) {
    for (const char* arg : {"Install", "INSTALL", "", "install "}) {
        EXPECT_THAT(command(arg), HasSubstr("未知命令: ")) << arg;
    }
    EXPECT_EQ(open_error(), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
}

#endif
