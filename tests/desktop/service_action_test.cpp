/*
 * Tests service_action, which runs an elevated service command and then waits for the service
 * status. The focus is how "start" hands local forwarding over: local rules are stopped first, and
 * the ones that were running are restored when the service does not take over. ElevatedRun
 * replaces the elevated launcher; it records each argument and moves the fake service status. act
 * runs service_action to completion on the shell runtime with short wait limits. settled() reads
 * what the scripted manager received, and ErrorLines captures error-level log messages from failed
 * restores.
 */
#include "desktop/service_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell_runtime.hpp"
#include "log/log.hpp"
#include "platform/elevation.hpp"
#include "support/desktop_app.hpp"

using namespace kavlion;
using namespace kavlion::desktop_test;

namespace {

// Short limits keep the cases fast; a case whose service never reaches the wanted status ends only
// when the limit runs out.
constexpr ServiceWaitLimits ACTION_LIMITS{.start_timeout = 200ms, .wait_timeout = 150ms,
                                          .poll_interval = 10ms};

// Keeps the error lines logged while it lives.
class ErrorLines {
  public:
    ErrorLines() : sink_(std::make_shared<Sink>()) { log::install(sink_); }
    ~ErrorLines() { log::install(nullptr); }
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

  private:
    struct Sink : log::Destination {
        void write(const log::Event& event) override {
            std::lock_guard lock(mutex);
            // Keeps only Error-level messages. The mutex keeps lines() from reading while a write
            // appends.
            if (event.level == log::Level::Error) lines.emplace_back(event.message);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
};

// Stands in for the elevated run: notes each argument, lets the service reach a status, and
// ends with an exit code or an error.
struct ElevatedRun {
    explicit ElevatedRun(DesktopApp& app) : app(app) {}

    DesktopApp& app;
    // What the launcher returns, an exit code or an error, after any status change.
    core::Result<std::uint32_t> outcome = 0u;
    std::optional<std::string> service_becomes;
    // Called inside the launcher before the status changes, so a test can observe the moment of
    // launch.
    std::function<void()> meanwhile = [] {};
    // Every argument the launcher was called with, in call order.
    std::shared_ptr<std::vector<std::string>> arguments =
        std::make_shared<std::vector<std::string>>();

    ServiceActionOptions options() {
        ServiceActionOptions options;
        options.limits = ACTION_LIMITS;
        options.run_elevated = [this](std::string_view argument) {
            arguments->emplace_back(argument);
            meanwhile();
            if (service_becomes) app.set_status(*service_becomes);
            return outcome;
        };
        return options;
    }
};

// Blocks until the async service_action ends. Options are rebuilt on each call, so changes made to
// run beforehand take effect.
core::Result<ServiceStatusText> act(DesktopApp& app, std::string action, ElevatedRun& run) {
    return shell_runtime().block_on(service_action(std::move(action), app.state(), run.options()));
}

// What the scripted manager was sent before now: a Stop of a fresh id goes last, and once the
// manager has seen it, it has seen everything sent before it.
std::vector<Seen> settled(DesktopApp& app) {
    const auto marker = model::RuleId::generate().value();
    EXPECT_TRUE(app.state().send(forwarder::ManagerCommand::Stop{marker}));
    // The ten-second bound turns a manager that never answers into a failed test rather than a
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto seen = app.seen();
        if (!seen.empty() && seen.back().id == marker) {
            // The marker itself is dropped, so callers see only their own commands.
            seen.pop_back();
            return seen;
        }
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the manager never saw the marker";
    return app.seen();
}

// Names of the rules in Start commands, in the order they were sent.
std::vector<std::string> started_names(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) {
        if (s.kind == "Start") out.push_back(s.rule->name);
    }
    return out;
}

// Only the state of each entry is set; stats stay default.
forwarder::RuntimeMap states(
    std::initializer_list<std::pair<const model::Rule*, forwarder::RuleState>> entries) {
    forwarder::RuntimeMap map;
    for (const auto& [rule, state] : entries) map[rule->id].state = state;
    return map;
}

}  // namespace

// Matching is exact and case-sensitive. A refused word neither calls the launcher nor sends
// anything to the manager.
TEST(ServiceAction, OnlyTheFourWordsLaunchAnything) {
    DesktopApp app(Script::Obey);
    ElevatedRun run(app);
    for (const char* action : {"Start", "restart", "", "start ", "STOP", "install\n"}) {
        const auto answer = act(app, action, run);
        ASSERT_FALSE(answer.has_value()) << action;
        EXPECT_EQ(answer.error().full(), "不支持的服务操作");
    }
    EXPECT_TRUE(run.arguments->empty());
    // Through the dispatcher too, where the real elevated run would follow a known word.
    EXPECT_EQ(app.invoke("service_action", {{"action", "Start"}}),
              InvokeAnswer(std::unexpected("不支持的服务操作")));
    EXPECT_TRUE(settled(app).empty());
}

// Uses the real manager. The running rule must have released its port by the time the launcher
// runs, and it must not come back after a later stop.
TEST(ServiceAction, StartHandsTheRunningRulesOverToTheService) {
    const auto port = free_port();
    auto running = tcp_rule(port, "running");
    auto idle = tcp_rule(free_port(), "idle");
    DesktopApp app({running, idle});
    ASSERT_TRUE(app.state().send(forwarder::ManagerCommand::Start{running}));
    app.wait_map([&](const auto& map) { return is_running(map, running.id); });

    ElevatedRun run(app);
    run.service_becomes = "Running";
    bool port_free_at_launch = false;
    // Checked inside the launcher, that is after the local stop and before the service status
    // changes.
    run.meanwhile = [&] { port_free_at_launch = tcp_port_free(port); };
    const auto answer = act(app, "start", run);
    ASSERT_TRUE(answer.has_value()) << answer.error().full();
    EXPECT_EQ(*answer, "Running");
    EXPECT_EQ(*run.arguments, std::vector<std::string>{"start"});
    EXPECT_TRUE(port_free_at_launch) << "the local rule still held its port";
    // The local rules stay stopped, also once the service has stopped again (the manager
    // publishes the stop just after confirming it).
    app.wait_map([&](const auto& map) { return !is_running(map, running.id); });
    ElevatedRun stop(app);
    stop.service_becomes = "Stopped";
    EXPECT_EQ(act(app, "stop", stop), core::Result<ServiceStatusText>("Stopped"));
    EXPECT_EQ(*stop.arguments, std::vector<std::string>{"stop"});
    EXPECT_FALSE(is_running(app.state().runtime_map(), running.id));
    EXPECT_TRUE(tcp_port_free(port));
}

// In each failing case the manager sees StopAll and then one Start. first is restored; stopped
// stays down because it was not running; second was Restarting, so it is noted, but it fails
// revalidation and is logged instead of started.
TEST(ServiceAction, StartRestoresTheNotedRulesWhenTheServiceDoesNotTakeOver) {
    struct Case {
        const char* what;
        core::Result<std::uint32_t> outcome;
        std::optional<std::string> service_becomes;
        std::string error;
    };
    const Case cases[] = {
        {"declined prompt",
         core::fail(platform::windows_error_text(platform::ELEVATION_CANCELLED)),
         std::nullopt, platform::windows_error_text(platform::ELEVATION_CANCELLED)},
        {"failed command", 1u, std::nullopt, "命令退出码为 1"},
        {"large exit code", 3221225477u, std::nullopt, "命令退出码为 3221225477"},
        // Answered only at the limit: the fall back does not end the wait early.
        {"service falls back", 0u, "Stopped", "服务未能进入运行状态（当前状态：Stopped）"},
        {"service vanished", 0u, "NotInstalled", "服务未能进入运行状态（当前状态：NotInstalled）"},
    };
    for (const auto& c : cases) {
        auto first = tcp_rule(free_port(), "first");
        auto second = tcp_rule(free_port(), "second");
        auto stopped = tcp_rule(free_port(), "stopped");
        DesktopApp app(Script::Obey, {first, stopped, second});
        app.publish(states({{&first, forwarder::RuleState::Running{}},
                            {&stopped, forwarder::RuleState::Stopped{}},
                            {&second, forwarder::RuleState::Restarting{}}}));
        // A noted rule is validated anew before it starts again.
        app.state().rules.lock()->at(2).target = "no port";
        ErrorLines errors;

        ElevatedRun run(app);
        run.outcome = c.outcome;
        run.service_becomes = c.service_becomes;
        const auto answer = act(app, "start", run);
        ASSERT_FALSE(answer.has_value()) << c.what;
        EXPECT_EQ(answer.error().full(), c.error) << c.what;
        const auto seen = settled(app);
        EXPECT_EQ(kinds(seen), (std::vector<std::string>{"StopAll", "Start"})) << c.what;
        EXPECT_EQ(started_names(seen), std::vector<std::string>{"first"}) << c.what;
        ASSERT_EQ(errors.lines().size(), 1u) << c.what;
        EXPECT_TRUE(errors.lines()[0].starts_with("无法恢复规则 second: ")) << errors.lines()[0];
    }
}

// fail_status_queries(1) makes the first status query throw. The error wraps the exception text,
// and the restore still runs.
TEST(ServiceAction, StartRestoresTheNotedRulesWhenTheActionFailsUnexpectedly) {
    auto first = tcp_rule(free_port(), "first");
    DesktopApp app(Script::Obey, {first});
    app.publish(states({{&first, forwarder::RuleState::Running{}}}));
    // The first query of the wait after the launch throws; the restore's query answers.
    app.fail_status_queries(1);
    ElevatedRun run(app);
    const auto answer = act(app, "start", run);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().full(), "服务操作异常结束: status query failed");
    const auto seen = settled(app);
    EXPECT_EQ(kinds(seen), (std::vector<std::string>{"StopAll", "Start"}));
    EXPECT_EQ(started_names(seen), std::vector<std::string>{"first"});
}

// Once the status counts as active, the local rules are not restored even if the run reported
// failure; only StopAll is sent.
TEST(ServiceAction, StartKeepsTheLocalRulesStoppedOnceTheServiceCountsAsActive) {
    struct Case {
        core::Result<std::uint32_t> outcome;
        std::string service_becomes;
        core::Result<ServiceStatusText> answer;
    };
    const Case cases[] = {
        // Still starting at the limit is a success.
        {0u, "StartPending", ServiceStatusText("StartPending")},
        // The run failed, yet the service runs: its ports are not taken back.
        {1u, "Running", core::fail("命令退出码为 1")},
    };
    for (const auto& c : cases) {
        auto rule = tcp_rule(free_port(), "rule");
        DesktopApp app(Script::Obey, {rule});
        app.publish(states({{&rule, forwarder::RuleState::Running{}}}));
        ElevatedRun run(app);
        run.outcome = c.outcome;
        run.service_becomes = c.service_becomes;
        EXPECT_EQ(act(app, "start", run), c.answer) << c.service_becomes;
        EXPECT_EQ(kinds(settled(app)), std::vector<std::string>{"StopAll"});
    }
}

// With Script::Drop the stop is never confirmed, so the launcher is never called and the noted
// rule is started again.
TEST(ServiceAction, StartWhenTheLocalForwardingDoesNotStop) {
    auto rule = tcp_rule(free_port(), "rule");
    DesktopApp app(Script::Drop, {rule});
    app.publish(states({{&rule, forwarder::RuleState::Running{}}}));
    ElevatedRun run(app);
    const auto answer = act(app, "start", run);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().full(), "转发管理器未确认停止");
    EXPECT_TRUE(run.arguments->empty());
    EXPECT_EQ(started_names(settled(app)), std::vector<std::string>{"rule"});
}

// Resetting command_tx closes the channel. The initial stop fails with that error, and the failed
// restore send is only logged.
TEST(ServiceAction, StartWithTheManagerGoneLogsTheFailedRestore) {
    auto rule = tcp_rule(free_port(), "rule");
    DesktopApp app(Script::Obey, {rule});
    app.publish(states({{&rule, forwarder::RuleState::Running{}}}));
    app.state().command_tx.reset();
    ErrorLines errors;
    ElevatedRun run(app);
    const auto answer = act(app, "start", run);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().full(), "channel closed");
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"发送规则恢复命令失败: channel closed"});
}

// Nothing was running, so a failed run restores nothing and logs nothing.
TEST(ServiceAction, StartWithNoRuleRunningStartsNothingOnFailure) {
    DesktopApp app(Script::Obey, {tcp_rule(free_port())});
    ErrorLines errors;
    ElevatedRun run(app);
    run.outcome = 1u;
    EXPECT_EQ(act(app, "start", run), core::Result<ServiceStatusText>(core::fail("命令退出码为 1")));
    EXPECT_EQ(kinds(settled(app)), std::vector<std::string>{"StopAll"});
    EXPECT_TRUE(errors.lines().empty());
}

// stop, install and uninstall pass their word straight to the launcher and answer with the status
// reached or with the exit-code error. They send nothing to the manager.
TEST(ServiceAction, TheOtherActionsLeaveTheLocalRulesAlone) {
    struct Case {
        std::string action;
        core::Result<std::uint32_t> outcome;
        std::string service_becomes;
        core::Result<ServiceStatusText> answer;
    };
    const Case cases[] = {
        {"stop", 0u, "Stopped", ServiceStatusText("Stopped")},
        // Still running when the wait ends: that status is the answer.
        {"stop", 0u, "StopPending", ServiceStatusText("StopPending")},
        {"stop", 0u, "Running", ServiceStatusText("Running")},
        {"stop", 1u, "Running", core::fail("命令退出码为 1")},
        {"install", 0u, "Stopped", ServiceStatusText("Stopped")},
        {"uninstall", 0u, "NotInstalled", ServiceStatusText("NotInstalled")},
        {"uninstall", 2u, "Stopped", core::fail("命令退出码为 2")},
    };
    for (const auto& c : cases) {
        auto rule = tcp_rule(free_port(), "rule");
        DesktopApp app(Script::Obey, {rule});
        app.publish(states({{&rule, forwarder::RuleState::Running{}}}));
        ElevatedRun run(app);
        run.outcome = c.outcome;
        run.service_becomes = c.service_becomes;
        EXPECT_EQ(act(app, c.action, run), c.answer) << c.action << " " << c.service_becomes;
        EXPECT_EQ(*run.arguments, std::vector<std::string>{c.action});
        EXPECT_TRUE(settled(app).empty()) << c.action;
    }
}

TEST(ServiceAction, ServiceNotRunningErrorText) {
    EXPECT_EQ(service_not_running_error("ContinuePending"),
              "服务未能进入运行状态（当前状态：ContinuePending）");
}
