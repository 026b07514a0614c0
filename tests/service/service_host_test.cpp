/*
 * These tests drive `run_service`, which registers a control handler, reads the rules from the
 * service folder, starts the engine, reports `RUNNING`, waits for a stop signal, then reports
 * stop-pending and stopped. `HostHarness` points the service at a temporary folder with a real
 * manager on a unique lock, records each status report and control answer through `FakeRegistrar`,
 * and collects the service's error log lines. A failure before running ends with a stopped status
 * that carries an exit code. It also leaves exactly one "service error" line, except where the
 * failure report itself is refused. `run` blocks the caller, so tests that wait for a stop use
 * `start_thread` and fire the signal or send a control.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../forwarder/support/log_capture.hpp"
#include "../log/test_support.hpp"
#include "../support/unsafe_folders.hpp"
#include "host_support.hpp"
#include "model/rules_file.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "service/service_run.hpp"

using namespace kavlion;
using namespace kavlion::test;
using platform::STATE_RUNNING;
using platform::STATE_START_PENDING;
using platform::STATE_STOP_PENDING;
using platform::STATE_STOPPED;

namespace {

constexpr std::string_view SERVICE_TARGET = "kavlion::service";

// The start-pending report uses checkpoint 1 and a 30000 wait hint; the engine's own progress
// reports continue from checkpoint 2.
const auto start_pending = status_of(STATE_START_PENDING, 0, 0, 0, 1, 30000);
const auto running = status_of(STATE_RUNNING, 5, 0, 0, 0, 0);
const auto stop_pending = status_of(STATE_STOP_PENDING, 0, 0, 0, 1, 10000);
const auto stopped = status_of(STATE_STOPPED, 0, 0, 0, 0, 0);
// Differs from `stopped` only in the 1066 and 1 fields; a manager that ignores shutdown shows 2
// where this has 1, so that field carries the service's exit code.
const auto start_failed = status_of(STATE_STOPPED, 0, 1066, 1, 0, 0);

struct HostHarness {
    // Each harness gets its own folder and lock name, so cases in one loop do not share rules or
    // an engine lock.
    HostHarness() {
        options.folder = folder.path();
        options.workers = 2;
        options.engine.spawn_manager = real_manager(unique_lock_name());
    }

    void save(const std::vector<model::Rule>& rules) {
        ASSERT_TRUE(model::save_rules(folder.path(), rules));
    }
    // Runs the service to its end on a thread of its own, as the dispatcher would.
    void run() { service::run_service(registrar, signal, options); }
    // The thread must be joined before the harness goes, or `std::thread`'s destructor terminates
    // the program.
    void start_thread() {
        thread = std::thread([this] { run(); });
    }
    // Keeps only the Error lines from the service target, which is where each run failure is
    // logged.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.level == log::Level::Error && line.target == SERVICE_TARGET) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    // A test that failed before stopping the service still ends: firing the signal lets
    // `run_service` return, so the join cannot hang on a running service.
    ~HostHarness() {
        if (thread.joinable()) {
            signal.fire();
            thread.join();
        }
    }

    TempFolder folder;
    LogCapture logs;
    FakeRegistrar registrar;
    service::StopSignal signal;
    service::ServiceHostOptions options;
    std::thread thread;
};

class ServiceHost : public ::testing::Test, public HostHarness {};

}  // namespace

// Every code other than stop, shutdown and interrogate (4) is answered 120, including 0 and the
// largest value. Interrogate is answered 0 without firing. Stop or shutdown fires once by taking
// the sender, and a later stop is still answered 0.
TEST(ServiceControlHandler, StopAndShutdownFireOnceInterrogateAnswersOthersAre120) {
    for (const std::uint32_t stop_code : {platform::CONTROL_STOP, platform::CONTROL_SHUTDOWN}) {
        service::StopSignal signal;
        // The receiving half stays with the test, so the unit sent when the signal fires can be
        // read back after the handler runs.
        auto channel = runtime::Oneshot<runtime::Unit>::create();
        signal.sender.emplace(std::move(channel.first));
        for (std::uint32_t code : {2u,  3u,  6u,  7u,  8u,   9u,   10u,  11u,  12u, 13u,
                                   14u, 15u, 16u, 32u, 128u, 200u, 255u, 256u, 0u,  0xFFFFFFFFu}) {
            EXPECT_EQ(service::service_control_handler(code, 0, nullptr, &signal), 120u) << code;
        }
        EXPECT_EQ(service::service_control_handler(4, 0, nullptr, &signal), 0u);
        EXPECT_TRUE(signal.sender.has_value());  // nothing has fired yet
        EXPECT_EQ(service::service_control_handler(stop_code, 0, nullptr, &signal), 0u);
        EXPECT_FALSE(signal.sender.has_value());
        // A second stop, after the signal fired: answered 0, nothing changes.
        EXPECT_EQ(service::service_control_handler(platform::CONTROL_STOP, 0, nullptr, &signal),
                  0u);
        auto received = service::run_on_this_thread(channel.second.receive());
        EXPECT_TRUE(received.has_value());
    }
}

// Each pass uses its own registrar and signal, since a fired signal cannot fire again; the second
// stop after the first is answered 0 and adds no report.
TEST_F(ServiceHost, RunsUntilStopOrShutdownThenReportsStopped) {
    for (const std::uint32_t stop_code : {platform::CONTROL_STOP, platform::CONTROL_SHUTDOWN}) {
        save({make_rule("tcp", model::Protocol::Tcp, free_port()),
              make_rule("off", model::Protocol::Tcp, 0, false, "")});
        FakeRegistrar local;
        service::StopSignal local_signal;
        std::thread service_thread([&] { service::run_service(local, local_signal, options); });
        ASSERT_TRUE(local.reporter.wait_for_state(STATE_RUNNING));
        EXPECT_EQ(local.reporter.reports(), (std::vector{start_pending, running}));
        EXPECT_EQ(local.control(platform::CONTROL_PAUSE), 120u);
        EXPECT_EQ(local.control(platform::CONTROL_INTERROGATE), 0u);
        EXPECT_EQ(local.control(stop_code), 0u);
        EXPECT_EQ(local.control(platform::CONTROL_STOP), 0u);
        service_thread.join();
        EXPECT_EQ(local.reporter.reports(),
                  (std::vector{start_pending, running, stop_pending, stopped}));
        EXPECT_TRUE(logs.contains(log::Level::Info, "service stopping", SERVICE_TARGET));
        EXPECT_TRUE(errors().empty());
        // Clearing the captured lines keeps the second pass's "service stopping" check from
        // passing on the first pass's line.
        logs.clear();
    }
}

// A missing rules file is not an error: the service reaches RUNNING with no rules and stops
// normally once signalled.
TEST_F(ServiceHost, NoRulesFileRunsWithNothingToForward) {
    start_thread();
    ASSERT_TRUE(registrar.reporter.wait_for_state(STATE_RUNNING));
    EXPECT_EQ(registrar.reporter.reports(), (std::vector{start_pending, running}));
    signal.fire();
    thread.join();
    EXPECT_EQ(registrar.reporter.reports().back(), stopped);
}

// Each case arranges one fault, runs the service to its end, and compares the status reports and
// the service's error lines. Braced placeholders in expected text stand for paths under the case's
// folder.
TEST(ServiceHostFailure, EachEndsInOneServiceErrorLine) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto taken_port = taken.local_endpoint().port();
    auto bad = make_rule("坏", model::Protocol::Tcp, 0);
    const std::string bad_error =
        "service error: 规则“坏”(" + bad.id.to_string() + ")校验失败: 监听端口不能为 0";
    // Shared by all cases as a place outside the service folder for links and the hard link's
    // second name.
    const TempFolder outside;

    struct Case {
        const char* name;
        std::function<void(HostHarness&)> arrange;
        std::vector<ServiceStatusRecord> reports;
        std::vector<std::string> errors;  // an entry ending in "..." is a prefix
    };
    const std::vector<Case> cases = {
        {"invalid enabled rule after a disabled invalid one",
         [&](HostHarness& t) {
             // The disabled rule is invalid too but is skipped, so only the enabled `bad` rule
             // fails validation.
             t.save({make_rule("off", model::Protocol::Tcp, 0, false), bad});
         },
         {start_pending, start_failed},
         {bad_error}},
        {"rules file not readable",
         [](HostHarness& t) { write_file(t.folder.path() / "rules.json", "{"); },
         {start_pending, start_failed},
         {"service error: 读取 Windows 服务规则失败"}},
        {"port taken",
         [&](HostHarness& t) { t.save({make_rule("taken", model::Protocol::Tcp, taken_port)}); },
         {start_pending, start_failed},
         {"service error: 服务规则启动失败: taken: TCP bind 127.0.0.1:" +
          std::to_string(taken_port) + "..."}},
        // A folder that others may change, or a link in it, is refused before any rule is read
        // (the invalid rule in it would fail the start otherwise).
        {"service folder open to everyone",
         [&](HostHarness& t) {
             // The folder holds an invalid rule, so the permission refusal showing up proves the
             // folder is checked before the rules are read.
             t.save({bad});
             ASSERT_TRUE(open_to_everyone(t.folder.path()));
         },
         {start_pending, start_failed},
         {"service error: 文件夹 {folder} 的所有者或权限允许管理员和系统以外的用户修改，拒绝使用"}},
        {"logs folder open to everyone",
         [&](HostHarness& t) {
             t.save({bad});
             std::filesystem::create_directory(t.folder.path() / "logs");
             ASSERT_TRUE(open_to_everyone(t.folder.path() / "logs"));
         },
         {start_pending, start_failed},
         {"service error: 文件夹 {folder}/logs "
          "的所有者或权限允许管理员和系统以外的用户修改，拒绝使用"}},
        {"logs a link",
         [&](HostHarness& t) {
             t.save({bad});
             ASSERT_TRUE(make_link(outside.path(), t.folder.path() / "logs"));
         },
         {start_pending, start_failed},
         {"service error: {folder}/logs 是符号链接或重解析点，拒绝跟随"}},
        // A file in either folder's place: the service's rules and lines would go nowhere.
        {"service folder a file",
         [&](HostHarness& t) {
             // Refusing RUNNING ends the run with an error if the start wrongly got through, so
             // the case cannot hang waiting for a stop.
             t.options.folder = t.folder.path() / "Kavlion";
             write_file(t.options.folder, "a file");
             // It holds no rules: a start that went on would end here, not wait for a stop.
             t.registrar.reporter.refused_states = {STATE_RUNNING};
         },
         {start_pending, start_failed},
         {"service error: {folder}/Kavlion 不是文件夹，拒绝使用"}},
        {"logs a file",
         [&](HostHarness& t) {
             t.save({bad});
             write_file(t.folder.path() / "logs", "a file");
         },
         {start_pending, start_failed},
         {"service error: {folder}/logs 不是文件夹，拒绝使用"}},
        // The rules file is checked through the handle it is read from.
        {"rules file a second name of another file",
         [&](HostHarness& t) {
             t.save({bad});
             // A second name gives the rules file a link count of 2, which the check refuses along
             // with foreign owners and permissions.
             std::filesystem::create_hard_link(t.folder.path() / "rules.json",
                                               outside.path() / "second name");
         },
         {start_pending, start_failed},
         {"service error: 文件 {folder}/rules.json "
          "的所有者、权限或链接数允许管理员和系统以外的用户修改，拒绝使用"}},
        {"rules file a folder",
         [&](HostHarness& t) {
             std::filesystem::create_directories(t.folder.path() / "rules.json" / "x");
         },
         {start_pending, start_failed},
         {"service error: {folder}/rules.json 不是普通文件，拒绝使用"}},
        {"what the log set-up refused",
         [&](HostHarness& t) { t.options.refused = core::ErrorChain("文件 kavlion.log 拒绝使用"); },
         {start_pending, start_failed},
         {"service error: 文件 kavlion.log 拒绝使用"}},
        {"registration refused",
         [](HostHarness& t) { t.registrar.refuse = true; },
         {},
         {"service error: IO error in winapi call"}},
        {"first report refused",
         [](HostHarness& t) { t.registrar.reporter.refused_states = {STATE_START_PENDING}; },
         {},
         {"service error: 报告 Windows 服务状态失败"}},
        {"stopped report refused after a failed start",
         [&](HostHarness& t) {
             t.save({bad});
             t.registrar.reporter.refused_states = {STATE_STOPPED};
         },
         {start_pending},
         {"报告服务启动失败状态时出错: 报告 Windows 服务状态失败", bad_error}},
        {"running report refused",
         [](HostHarness& t) { t.registrar.reporter.refused_states = {STATE_RUNNING}; },
         {start_pending},
         {"service error: 报告 Windows 服务状态失败"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness t;
        c.arrange(t);
        // An `ASSERT` that failed inside `arrange` returns only from the lambda, so the case is
        // skipped here instead of running half-arranged.
        if (::testing::Test::HasFatalFailure()) continue;
        t.run();  // returns by itself: no case waits for a stop
        // Link and second name are removed before the harness's folder goes, so the next case
        // starts with `outside` empty; the error code only swallows a missing file.
        if (platform::is_link(t.folder.path() / "logs")) remove_link(t.folder.path() / "logs");
        std::error_code ec;
        std::filesystem::remove(outside.path() / "second name", ec);
        EXPECT_EQ(t.registrar.reporter.reports(), c.reports);
        const auto got = t.errors();
        ASSERT_EQ(got.size(), c.errors.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::string want = c.errors[i];
            // Longer placeholders come first: with "{folder}" first, "{folder}/logs" would become
            // the folder's path followed by "/logs", and the later entry would no longer match.
            // Only the first occurrence of each placeholder is replaced.
            for (const auto& [name, path] :
                 {std::pair{"{folder}/Kavlion", t.folder.path() / "Kavlion"},
                  std::pair{"{folder}/logs", t.folder.path() / "logs"},
                  std::pair{"{folder}/rules.json", t.folder.path() / "rules.json"},
                  std::pair{"{folder}", t.folder.path()}}) {
                if (const auto at = want.find(name); at != std::string::npos) {
                    want.replace(at, std::strlen(name), platform::path_text(path));
                }
            }
            // An expected line ending in "..." is a prefix, for OS text that varies after it; the
            // `rfind` at 0 checks that the line starts with it.
            if (want.ends_with("...")) {
                EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 3), 0), 0u) << got[i];
            } else {
                EXPECT_EQ(got[i], want);
            }
        }
    }
}

// The stop times out after 50ms, so the service reports stopped with exit code 2 instead of a
// clean stop and logs the timeout as its one error.
TEST_F(ServiceHost, ManagerIgnoringShutdownStopsWithExitCodeTwo) {
    ManagerScript stubborn;
    stubborn.ignore_shutdown = true;
    options.engine.spawn_manager = scripted(stubborn);
    options.engine.manager_exit_timeout = 50ms;
    start_thread();
    ASSERT_TRUE(registrar.reporter.wait_for_state(STATE_RUNNING));
    EXPECT_EQ(registrar.control(platform::CONTROL_STOP), 0u);
    thread.join();
    EXPECT_EQ(registrar.reporter.reports(),
              (std::vector{start_pending, running, stop_pending,
                           status_of(STATE_STOPPED, 0, 1066, 2, 0, 0)}));
    EXPECT_EQ(errors(), std::vector<std::string>{"service error: 等待转发管理器停止超时"});
}
