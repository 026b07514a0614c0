// Windows (under Wine): the program installed, started, stopped and removed through the real
// service manager, forwarding the rules of its service folder.

#include <gtest/gtest.h>
#include <windows.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"
#include "../service/loopback_support.hpp"
#include "kavlion_executable.hpp"
#include "model/config_dirs.hpp"
#include "model/rule.hpp"
#include "model/rules_file.hpp"
#include "platform/path_text.hpp"
#include "support/child_process.hpp"
#include "support/unsafe_folders.hpp"
#include "wine_service.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A control through the service manager; the error it answers with (0 for success).
DWORD control(DWORD code) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(manager.get(), SERVICE_NAME_W,
                                  SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                      SERVICE_USER_DEFINED_CONTROL));
    SERVICE_STATUS status{};
    return ControlService(service.get(), code, &status) ? 0 : GetLastError();
}

// The service's process while it has one, or 0.
DWORD service_process() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(manager.get(), SERVICE_NAME_W, SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service.get() == nullptr ||
        !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        return 0;
    }
    return status.dwProcessId;
}

// Waits until the process has ended, which a stopped service's does a little after its Stopped
// report. Bounded.
void wait_process_end(DWORD id) {
    const HANDLE process = id == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return;
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
}

// The program copied into a folder of its own, whose rules.json are the desktop rules that
// "install" and "start" copy into the service folder.
class InstalledService : public ::testing::Test {
  protected:
    InstalledService() {
        remove_service();
        clear_service_folder();
        fs::copy_file(kavlion_executable(), program());
    }
    ~InstalledService() override {
        remove_service();
        clear_service_folder();
    }
    // The service gets its environment from the service manager, which does not pass on a
    // per-service one under Wine: its folder is the one of the prefix, private to this build.
    void clear_service_folder() const { test::clear_service_folder(service_folder()); }
    // The output of "start", less the line of a folder it moved aside; that folder, or empty.
    // Wine shows every folder as owned by the account that runs it, and an administrator's run
    // trusts no folder of its own account: under Wine, "start" moves aside the folder "install"
    // made.
    fs::path moved_aside(std::string& out) const {
        const std::string start = service_folder().string() + " 不可信，已移到 ";
        if (!out.starts_with(start)) return {};
        const auto end = out.find('\n');
        const fs::path aside = out.substr(start.size(), end - start.size());
        out.erase(0, end + 1);
        return aside;
    }

    fs::path program() const { return folder.path() / "kavlion.exe"; }
    fs::path service_folder() const { return model::service_config_dir(); }
    std::string log_text() const {
        return without_colour(read_file(service_folder() / "logs" / "kavlion.log"));
    }
    // The log once it holds `text`: the service writes its error line after the Stopped
    // report, so the line may lag the status a little. Bounded.
    std::string log_with(const std::string& text) const {
        std::string log;
        for (int i = 0; i < 200; ++i) {
            log = log_text();
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        }
        return log;
    }
    RunResult command(const std::string& word) {
        const fs::path out = folder.path() / "run";
        fs::create_directories(out);
        return run_program(program(), {word}, out);
    }
    // Started by the service manager alone, without the commands that repair its folder, the
    // service refuses: stopped, with service-specific exit code 1.
    void expect_refused_start() {
        {
            ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
            ScHandle service(OpenServiceW(manager.get(), SERVICE_NAME_W, SERVICE_START));
            ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
        }
        const auto refused = wait_service_state(SERVICE_STOPPED);
        ASSERT_TRUE(refused && refused->dwCurrentState == SERVICE_STOPPED);
        EXPECT_EQ(refused->dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
        EXPECT_EQ(refused->dwServiceSpecificExitCode, 1u);
    }
    void install_and_start(const std::vector<model::Rule>& rules) {
        ASSERT_TRUE(model::save_rules(folder.path(), rules));
        const auto installed = command("install");
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        EXPECT_EQ(installed.out, "服务 'KavlionService' 安装成功\n");
        auto started = command("start");
        ASSERT_EQ(started.exit_code, 0) << started.err;
        moved_aside(started.out);
        EXPECT_EQ(started.out, "服务已启动\n");
    }

    TempFolder folder;
    ScopedEnv program_data{"PROGRAMDATA", services_program_data()};
};

}  // namespace

TEST_F(InstalledService, ForwardsItsRulesAnswersControlsAndStops) {
    EchoServer echo;
    const auto tcp_port = free_port();
    const auto udp_port = free_port();
    install_and_start({make_rule("tcp", model::Protocol::Tcp, tcp_port, true, echo.tcp_target()),
                       make_rule("udp", model::Protocol::Udp, udp_port, true, echo.udp_target()),
                       make_rule("off", model::Protocol::Tcp, 0, false, "")});
    const auto running = wait_service_state(SERVICE_RUNNING);
    ASSERT_TRUE(running && running->dwCurrentState == SERVICE_RUNNING) << log_text();
    EXPECT_EQ(running->dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});

    EXPECT_EQ(tcp_round_trip(tcp_port, "ping"), "ping");
    // A stream larger than every buffer on the way comes back whole and in order.
    std::string bulk(1 << 20, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>((i * 131) >> 7);
    const std::string echoed = tcp_round_trip(tcp_port, bulk, 60s);
    EXPECT_EQ(echoed.size(), bulk.size());
    EXPECT_TRUE(echoed == bulk) << "the 1 MiB stream came back altered";

    EXPECT_EQ(udp_round_trip(udp_port, "hello"), "hello");

    // Pause and Continue the service manager refuses itself: the service does not accept them.
    EXPECT_NE(control(SERVICE_CONTROL_PAUSE), 0u);
    EXPECT_NE(control(SERVICE_CONTROL_CONTINUE), 0u);
    // User-defined controls reach the handler, which answers 120 (Wine's service manager does
    // not pass that answer back): they change nothing.
    control(128);
    control(255);
    EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), 0u);
    EXPECT_EQ(query_service()->dwCurrentState, DWORD{SERVICE_RUNNING});
    EXPECT_EQ(tcp_round_trip(tcp_port, "pong"), "pong");

    const auto stopped_command = command("stop");
    EXPECT_EQ(stopped_command.exit_code, 0) << stopped_command.err;
    EXPECT_EQ(stopped_command.out, "服务已停止\n");
    // Within the stop's own wait hint.
    const auto stopped = wait_service_state(SERVICE_STOPPED, 10s);
    ASSERT_TRUE(stopped && stopped->dwCurrentState == SERVICE_STOPPED);
    EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
    const std::string log = log_text();
    EXPECT_NE(log.find(" INFO kavlion::service: service stopping\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    const auto removed = command("uninstall");
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "服务 'KavlionService' 已卸载\n");
}

TEST_F(InstalledService, FailedStartReportsServiceSpecificCodeOne) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto taken_port = taken.local_endpoint().port();
    const auto bad = make_rule("bad", model::Protocol::Tcp, 0);
    struct Case {
        const char* name;
        model::Rule rule;
        std::string error;  // the line's start
    };
    const std::vector<Case> cases = {
        {"invalid enabled rule", bad,
         "service error: 规则“bad”(" + bad.id.to_string() + ")校验失败: 监听端口不能为 0\n"},
        {"taken port", make_rule("taken", model::Protocol::Tcp, taken_port),
         "service error: 服务规则启动失败: taken: TCP bind 127.0.0.1:" +
             std::to_string(taken_port)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_service();
        clear_service_folder();
        install_and_start({c.rule});
        const auto stopped = wait_service_state(SERVICE_STOPPED);
        ASSERT_TRUE(stopped && stopped->dwCurrentState == SERVICE_STOPPED);
        EXPECT_EQ(stopped->dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
        EXPECT_EQ(stopped->dwServiceSpecificExitCode, 1u);
        const std::string log = log_with("ERROR kavlion::service: ");
        const auto at = log.find("ERROR kavlion::service: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.compare(at + 24, c.error.size(), c.error), 0) << log;
        EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << log;
    }
}

TEST_F(InstalledService, AServiceFolderOthersMayChangeIsRefusedUntilStartMovesItAside) {
    install_and_start({});
    const auto first = wait_service_state(SERVICE_RUNNING);
    ASSERT_TRUE(first && first->dwCurrentState == SERVICE_RUNNING) << log_text();
    ASSERT_EQ(command("stop").exit_code, 0);
    const auto stopped = wait_service_state(SERVICE_STOPPED);
    ASSERT_TRUE(stopped && stopped->dwCurrentState == SERVICE_STOPPED);

    // Started by the service manager alone, the service meets the folder as it was left, with
    // a rules file of someone else's in it.
    ASSERT_TRUE(open_to_everyone(service_folder()));
    const auto theirs = make_rule("theirs", model::Protocol::Tcp, free_port());
    ASSERT_TRUE(model::save_rules(service_folder(), std::vector<model::Rule>{theirs}));
    ASSERT_NO_FATAL_FAILURE(expect_refused_start());

    // "start", an administrator's run, moves the whole folder aside, says where, and makes a new
    // one with the desktop's rules; the service runs from it.
    auto started = command("start");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const fs::path aside = moved_aside(started.out);
    EXPECT_EQ(started.out, "服务已启动\n");
    ASSERT_FALSE(aside.empty()) << started.out;
    EXPECT_EQ(aside.parent_path(), service_folder().parent_path());
    EXPECT_EQ(model::load_rules(aside).value_or(std::vector<model::Rule>{}),
              std::vector<model::Rule>{theirs});
    EXPECT_EQ(model::load_rules(service_folder()).value_or(std::vector<model::Rule>{theirs}),
              std::vector<model::Rule>{});
    const auto running = wait_service_state(SERVICE_RUNNING);
    ASSERT_TRUE(running && running->dwCurrentState == SERVICE_RUNNING) << log_text();
}

// Started by the service manager alone, the service meets a file in the place of its folder's
// `logs`, or of the folder itself: it refuses to start, as it refuses a link there, and writes
// nothing into the file.
TEST_F(InstalledService, AFileInTheFoldersPlaceIsRefused) {
    install_and_start({});
    const auto first = wait_service_state(SERVICE_RUNNING);
    ASSERT_TRUE(first && first->dwCurrentState == SERVICE_RUNNING) << log_text();
    const DWORD process = service_process();
    ASSERT_EQ(command("stop").exit_code, 0);
    const auto stopped = wait_service_state(SERVICE_STOPPED);
    ASSERT_TRUE(stopped && stopped->dwCurrentState == SERVICE_STOPPED);
    // Its log file stays open until the process is gone.
    wait_process_end(process);

    for (const fs::path& planted : {service_folder() / "logs", service_folder()}) {
        SCOPED_TRACE(planted.string());
        std::error_code ec;
        fs::remove_all(planted, ec);
        ASSERT_FALSE(ec) << ec.message();
        write_file(planted, "not a folder");
        ASSERT_NO_FATAL_FAILURE(expect_refused_start());
        EXPECT_EQ(read_file(planted), "not a folder");
    }
}

// The program run from a folder that everyone may change: "install" refuses with the error report
// naming the program and that folder, before the rules are copied, and registers nothing. Wine
// makes the folder's access list up from the Linux mode that opening it to everyone leaves.
TEST_F(InstalledService, InstallFromAFolderEveryoneMayChangeIsRefused) {
    ASSERT_TRUE(model::save_rules(folder.path(), {}));
    ASSERT_TRUE(open_to_everyone(folder.path()));
    const auto installed = command("install");
    EXPECT_EQ(installed.exit_code, 1);
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(installed.err,
              "Error: 程序 " + platform::path_text(program()) +
                  " 或其上层文件夹可被其他用户修改，服务会以系统权限运行它，拒绝安装服务；"
                  "请把程序放到只有管理员可以修改的文件夹，例如 C:\\Program Files\\Kavlion\n"
                  "\nCaused by:\n    " +
                  platform::path_text(folder.path()) +
                  " 的所有者或权限允许管理员、系统和安装服务的账户以外的用户修改\n");
    EXPECT_FALSE(query_service());
    EXPECT_FALSE(fs::exists(service_folder()));
}
