/*
 * These tests drive the service start and stop around a forwarder manager.
 * `block_on_service_start` sends the enabled rules to a spawned manager and waits until they all
 * run, one fails, or time runs out, reporting start-pending progress along the way. Any failure
 * shuts the manager down before the error is returned. `stop_forwarder_manager` sends a shutdown
 * and waits for the task within a time limit. Each test uses either the real manager, which holds
 * a named lock while rules run, or a scripted manager that publishes a chosen rule map, ends
 * early, ignores shutdown or throws.
 */
#include "service/service_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../forwarder/support/log_capture.hpp"
#include "host_support.hpp"

using namespace kavlion;
using namespace kavlion::test;
using forwarder::RuleState;

namespace {

class ServiceEngineStart : public ::testing::Test {
  protected:
    // Shutting the runtime down after each test ends any manager task a failing test left running.
    ~ServiceEngineStart() override { rt.shutdown(); }

    // Blocks the test thread until the start settles; progress reports go to `reporter`, so a test
    // can check which reports fell due.
    core::Result<service::ServiceEngine> start(std::vector<model::Rule> rules) {
        return service::block_on_service_start(rt, std::move(rules), reporter, options);
    }
    // Runs the stop coroutine to completion on the calling thread, bounded by
    // `options.manager_exit_timeout`, which some tests shorten to 50ms.
    core::Result<void> stop(const service::ServiceEngine& engine) {
        return service::run_on_this_thread(service::stop_forwarder_manager(
            engine.commands, engine.manager, options.manager_exit_timeout));
    }

    runtime::Runtime rt{2};
    RecordingReporter reporter;
    // A fresh name per test keeps parallel tests from sharing the engine lock; `name_free` reports
    // false only while a real manager runs rules.
    std::string lock_name = unique_lock_name();
    // Long enough that no progress report falls due unless a test shortens it.
    service::ServiceEngineOptions options{30s, 30s, 5s, real_manager(lock_name)};
};

// Builds a runtime map in which each rule has the given state and a default-constructed second
// field; rules left out stay pending.
forwarder::RuntimeMap map_of(std::vector<std::pair<model::RuleId, RuleState>> entries) {
    forwarder::RuntimeMap map;
    for (auto& [id, state] : entries) map.emplace(id, forwarder::RuleRuntime{state, {}});
    return map;
}

}  // namespace

// Rule `b` is disabled, so it is dropped and `a` and `c` keep their relative order.
TEST(ServiceEngine, RetainsEnabledRulesInOrder) {
    auto a = make_rule("a", model::Protocol::Tcp, 1);
    auto b = make_rule("b", model::Protocol::Tcp, 2, false);
    auto c = make_rule("c", model::Protocol::Udp, 3);
    EXPECT_EQ(service::retain_enabled_rules({a, b, c}), (std::vector<model::Rule>{a, c}));
}

// A disabled rule with port 0 and an empty field is never validated or sent, so no bind can fail
// and no report falls due; the manager keeps running until `stop` ends it.
TEST_F(ServiceEngineStart, NoEnabledRuleSucceedsAtOnceWithoutReports) {
    // A disabled rule is never sent, even one that could not start.
    auto engine = start({make_rule("off", model::Protocol::Tcp, 0, false, "")});
    ASSERT_TRUE(engine) << engine.error().full();
    EXPECT_TRUE(reporter.reports().empty());
    EXPECT_FALSE(engine->manager.is_finished());
    EXPECT_TRUE(name_free(lock_name));
    EXPECT_TRUE(stop(*engine));
    EXPECT_TRUE(engine->manager.is_finished());
}

// All three protocol kinds bind free ports well within the long default interval, so no progress
// report is sent.
TEST_F(ServiceEngineStart, RulesStartingWithinTheIntervalSucceedWithoutProgressReport) {
    auto engine = start({make_rule("tcp", model::Protocol::Tcp, free_port()),
                         make_rule("udp", model::Protocol::Udp, free_port()),
                         make_rule("both", model::Protocol::Both, free_port())});
    ASSERT_TRUE(engine) << engine.error().full();
    EXPECT_TRUE(reporter.reports().empty());
    EXPECT_FALSE(name_free(lock_name));  // the manager runs the rules
    EXPECT_TRUE(stop(*engine));
    EXPECT_TRUE(name_free(lock_name));
}

// The loopback acceptor keeps the port bound for the whole test, so the second rule's bind fails;
// `rfind(prefix, 0) == 0` checks only the start of the text, since the OS error text that follows
// varies.
TEST_F(ServiceEngineStart, TakenPortFailsTheStartAndShutsTheManagerDown) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = taken.local_endpoint().port();
    LogCapture logs;
    auto engine = start({make_rule("free", model::Protocol::Tcp, free_port()),
                         make_rule("taken", model::Protocol::Tcp, port)});
    ASSERT_FALSE(engine);
    const std::string prefix =
        "服务规则启动失败: taken: TCP bind 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(engine.error().short_text().rfind(prefix, 0), 0u) << engine.error().short_text();
    EXPECT_EQ(engine.error().chain().size(), 1u);
    // The first rule had bound its port, so a free lock shows the cleanup stopped the manager and
    // not just the failed rule.
    EXPECT_TRUE(name_free(lock_name));  // the running first rule was stopped with the manager
    EXPECT_TRUE(reporter.reports().empty());
}

// The test holds the named mutex itself, so the real manager finds it taken for every rule.
TEST_F(ServiceEngineStart, EngineLockHeldByAnotherProcessFailsWithTheLockText) {
    auto held = platform::acquire_named_mutex(lock_name);
    ASSERT_TRUE(held && !held->already_exists());
    auto engine = start({make_rule("first", model::Protocol::Tcp, free_port()),
                         make_rule("second", model::Protocol::Udp, free_port())});
    ASSERT_FALSE(engine);
    const std::string first = "服务规则启动失败: first: 转发引擎已由另一个 Kavlion 进程占用";
    const std::string text = engine.error().short_text();
    // Either the first failure alone or both joined with "; " is accepted, since the second rule's
    // failure may not yet be in the map when the first is seen.
    EXPECT_TRUE(text == first || text == first + "; second: 转发引擎已由另一个 Kavlion 进程占用")
        << text;
}

// The map lists `c` before `a` and leaves `d` pending, yet the error joins `a` then `c` in rule
// order, and the failures are returned without waiting for `d`.
TEST_F(ServiceEngineStart, FailuresOfOneMapAreJoinedInRuleOrderAndWinOverPending) {
    auto a = make_rule("a", model::Protocol::Tcp, 1);
    auto b = make_rule("b", model::Protocol::Tcp, 2);
    auto c = make_rule("c", model::Protocol::Tcp, 3);
    auto d = make_rule("d", model::Protocol::Tcp, 4);
    ManagerScript script;
    script.starts = 4;
    script.map = map_of({{c.id, RuleState::Failed{"UDP bind x failed: in use"}},
                         {b.id, RuleState::Running{}},
                         {a.id, RuleState::Failed{"TCP bind y failed"}}});  // d pending
    options.spawn_manager = scripted(script);
    auto engine = start({a, b, c, d});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().full(),
              "服务规则启动失败: a: TCP bind y failed; c: UDP bind x failed: in use");
}

// Three rules are given but one is disabled, so the timeout text counts 2. With a 400ms timeout
// and a 40ms interval several reports fall due; their checkpoints run 2, 3, 4, … with a wait hint
// of 30000.
TEST_F(ServiceEngineStart, TimeOutCountsEveryEnabledRuleAfterProgressReports) {
    auto a = make_rule("a", model::Protocol::Tcp, 1);
    auto b = make_rule("b", model::Protocol::Tcp, 2);
    ManagerScript script;  // publishes nothing: both rules stay pending
    script.starts = 2;
    script.map = map_of({{a.id, RuleState::Running{}}});
    options.spawn_manager = scripted(script);
    options.rules_start_timeout = 400ms;
    options.start_progress_interval = 40ms;
    auto engine = start({a, make_rule("off", model::Protocol::Tcp, 3, false), b});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().full(), "等待 2 条服务规则启动超时");
    const auto reports = reporter.reports();
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i], status_of(platform::STATE_START_PENDING, 0, 0, 0,
                                        static_cast<std::uint32_t>(i + 2), 30000));
    }
}

// Two ways the manager disappears: it ends after taking the start commands, or its task returns at
// once and drops the receiver, so the first send fails with "channel closed".
TEST_F(ServiceEngineStart, ManagerEndingOrGoneDuringTheStartFails) {
    ManagerScript ends;
    ends.starts = 1;
    ends.end_after_starts = true;
    options.spawn_manager = scripted(ends);
    auto engine = start({make_rule("a", model::Protocol::Tcp, 1)});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().full(), "转发管理器在服务启动期间意外退出");

    // A manager that dropped its commands before the first one was sent.
    options.spawn_manager = [](runtime::Runtime& rt, forwarder::CommandReceiver,
                               forwarder::RuntimeSender) {
        return rt.spawn([]() -> asio::awaitable<void> { co_return; }());
    };
    engine =
        start({make_rule("a", model::Protocol::Tcp, 1), make_rule("b", model::Protocol::Tcp, 2)});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().full(), "发送服务规则启动命令失败: channel closed");
}

// Refusing START_PENDING makes the first progress report, due after 20ms, fail, and that report's
// error becomes the start error.
TEST_F(ServiceEngineStart, FailedProgressReportFailsTheStart) {
    ManagerScript pending;
    pending.starts = 1;
    options.spawn_manager = scripted(pending);
    options.start_progress_interval = 20ms;
    reporter.refused_states = {platform::STATE_START_PENDING};
    auto engine = start({make_rule("a", model::Protocol::Tcp, 1)});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().full(), "报告 Windows 服务状态失败: 拒绝访问 (os error 5)");
}

// The rule failure triggers a cleanup that times out after 50ms because shutdown is ignored; that
// error goes only to the log, at Error level under the service target.
TEST_F(ServiceEngineStart, CleanUpFailureIsLoggedInFullButTheStartFailureReturned) {
    auto a = make_rule("a", model::Protocol::Tcp, 1);
    ManagerScript script;
    script.starts = 1;
    script.map = map_of({{a.id, RuleState::Failed{"boom"}}});
    script.ignore_shutdown = true;
    options.spawn_manager = scripted(script);
    options.manager_exit_timeout = 50ms;
    LogCapture logs;
    auto engine = start({a});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().full(), "服务规则启动失败: a: boom");
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "服务启动失败后清理转发器出错: 等待转发管理器停止超时",
                              "kavlion::service"));
}

// The stop times out and the task is aborted, so the manager is finished. A second stop cannot
// send and reports the cancelled task instead of timing out again.
TEST_F(ServiceEngineStart, StopAbortsAManagerThatIgnoresShutdown) {
    ManagerScript stubborn;
    stubborn.ignore_shutdown = true;
    options.spawn_manager = scripted(stubborn);
    options.manager_exit_timeout = 50ms;
    auto engine = start({});
    ASSERT_TRUE(engine);
    auto stopped = stop(*engine);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().full(), "等待转发管理器停止超时");
    EXPECT_TRUE(engine->manager.is_finished());

    // Stopping it again: nothing can be sent, and the ended task answers at once.
    EXPECT_FALSE(engine->commands.send(forwarder::ManagerCommand::Shutdown{}));
    auto again = stop(*engine);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "转发管理器任务异常退出: task was cancelled");
}

// An exception thrown by the manager task surfaces in the stop error with its message after "task
// failed: ".
TEST_F(ServiceEngineStart, StopReportsAManagerThatFailed) {
    ManagerScript broken;
    broken.throw_on_shutdown = true;
    options.spawn_manager = scripted(broken);
    auto engine = start({});
    ASSERT_TRUE(engine);
    auto stopped = stop(*engine);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().full(), "转发管理器任务异常退出: task failed: manager broke");
}
