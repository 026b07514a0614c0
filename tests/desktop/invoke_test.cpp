/*
 * Checks handle_invoke, the command entry the page calls, through the DesktopApp harness. Only
 * exact command names are accepted, and the first bad argument is answered in a fixed wording
 * before anything runs. Commands without arguments ignore extras. Logs can be read repeatedly and
 * cleared. save_rule answers the saved rule's view. A waiting command answers on another thread
 * while polls go on. An unexpected failure is answered once. service_action passes its word on.
 * app.seen() lists what the manager received, so an empty list shows nothing ran.
 */
#include "desktop/invoke.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "support/desktop_app.hpp"

namespace kavlion::desktop_test {
namespace {

namespace fs = std::filesystem;

// Success maps to the empty string, so comparing with an expected error also fails when the call
// succeeds.
std::string error_text(const InvokeAnswer& answer) { return answer ? "" : answer.error(); }

TEST(Invoke, OnlyTheTenNamesAsWritten) {
    DesktopApp app(Script::Obey);
    // Changed case, padding, other spellings, the empty name and names outside the accepted ten
    // are all refused.
    for (const char* name : {"App_snapshot", "APP_LOGS", "app_snapshot ", " app_logs", "stopAll",
                             "stop-all", "save_rules", "", "run_service_command"}) {
        const auto answer = app.invoke(name);
        EXPECT_EQ(error_text(answer), fmt::format("Command {} not found", name));
    }
    // An unknown name reaches no command, so the manager receives nothing.
    EXPECT_TRUE(app.seen().empty());
}

TEST(Invoke, FirstBadArgumentIsAnsweredAndNothingRuns) {
    auto rule = tcp_rule(8080);
    const auto id = rule.id.to_string();
    struct Case {
        const char* command;
        Json args;
        std::string error;  // exact, or a prefix when it ends in "..."
    };
    // Each error names the key and the command. Keys are checked in order, so with both keys
    // missing id is reported, and with a bad id and a bad running the id error wins.
    const Case cases[] = {
        {"set_rule_running", Json::object(),
         "invalid args `id` for command `set_rule_running`: command set_rule_running missing "
         "required key id"},
        {"set_rule_running", {{"running", true}},
         "invalid args `id` for command `set_rule_running`: command set_rule_running missing "
         "required key id"},
        {"set_rule_running", {{"id", id}},
         "invalid args `running` for command `set_rule_running`: command set_rule_running "
         "missing required key running"},
        {"set_rule_running", {{"id", id}, {"running", "true"}},
         "invalid args `running` for command `set_rule_running`: invalid type: string \"true\", "
         "expected a boolean"},
        {"set_rule_running", {{"id", id}, {"running", 1}},
         "invalid args `running` for command `set_rule_running`: invalid type: integer `1`, "
         "expected a boolean"},
        {"set_rule_running", {{"id", "nope"}, {"running", "true"}},
         "invalid args `id` for command `set_rule_running`: UUID parsing failed: ..."},
        {"delete_rule", {{"id", 5}},
         "invalid args `id` for command `delete_rule`: invalid type: integer `5`, expected a "
         "formatted UUID string"},
        {"delete_rule", {{"id", nullptr}},
         "invalid args `id` for command `delete_rule`: invalid type: null, expected a formatted "
         "UUID string"},
        {"delete_rule", {{"ID", id}},
         "invalid args `id` for command `delete_rule`: command delete_rule missing required key "
         "id"},
        {"save_rule", {{"rule", Json::object()}},
         "invalid args `input` for command `save_rule`: command save_rule missing required key "
         "input"},
        {"save_rule", {{"input", {{"name", "x"}, {"protocol", "Sctp"}}}},
         "invalid args `input` for command `save_rule`: unknown variant `Sctp`, expected one of "
         "`Tcp`, `Udp`, `Both`"},
        {"save_rule", {{"input", {{"name", "x"}}}},
         "invalid args `input` for command `save_rule`: missing field `protocol`"},
        {"service_action", Json::object(),
         "invalid args `action` for command `service_action`: command service_action missing "
         "required key action"},
        {"service_action", {{"action", true}},
         "invalid args `action` for command `service_action`: invalid type: boolean `true`, "
         "expected a string"},
    };
    DesktopApp app(Script::Obey, {rule});
    for (const auto& c : cases) {
        // Each case is traced by its arguments' JSON, since several cases share a command.
        SCOPED_TRACE(c.args.dump());
        const auto error = error_text(app.invoke(c.command, c.args));
        if (c.error.ends_with("...")) {
            // The three dots are cut off and the rest compared as a prefix, so the UUID case
            // checks only the text before the parser's own detail.
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // Nothing reached the manager, no rules file was written, and the one rule from the start is
    // still the only one.
    EXPECT_TRUE(app.seen().empty());
    EXPECT_FALSE(fs::exists(app.rules_file()));
    EXPECT_EQ(app.state().rules_copy().size(), 1u);
}

TEST(Invoke, CommandsWithoutArgumentsIgnoreWhatTheyAreGiven) {
    DesktopApp app(Script::Obey, {tcp_rule(8080)});
    // Paused counts as the service being active, so start_all is refused with the service message.
    app.set_status("Paused");
    for (const Json& args : {Json::object(), Json{{"x", 1}, {"state", "no"}}}) {
        EXPECT_EQ(app.invoke("start_all", args), InvokeAnswer(std::unexpected(
                                                     "Windows 服务正在运行，请先停止服务再操作本地转发规则")));
        // The status answer is the word set on the harness.
        EXPECT_EQ(app.invoke("refresh_service_status", args), InvokeAnswer("Paused"));
        EXPECT_EQ(app.invoke("app_logs", args), InvokeAnswer(Json::array()));
        EXPECT_EQ(app.invoke("clear_logs", args), InvokeAnswer(nullptr));
        // The snapshot reports the same service status as refresh_service_status.
        EXPECT_EQ(app.invoke("app_snapshot", args).value()["service_status"], "Paused");
    }
    app.set_status("NotInstalled");
    EXPECT_EQ(app.invoke("refresh_service_status"), InvokeAnswer("NotInstalled"));
    // With the service not installed, start_all goes ahead and answers null, still ignoring the
    // extra argument.
    EXPECT_EQ(app.invoke("start_all", {{"x", 1}}), InvokeAnswer(nullptr));
}

TEST(Invoke, LogsAreReadOldestFirstAndCleared) {
    DesktopApp app(Script::Obey);
    app.state().logs->append("first");
    app.state().logs->append("second");
    EXPECT_EQ(app.invoke("app_logs"), InvokeAnswer(Json{"first", "second"}));
    // Reading does not consume: a second read gives the same lines in the same order.
    EXPECT_EQ(app.invoke("app_logs"), InvokeAnswer(Json{"first", "second"}));
    EXPECT_EQ(app.invoke("clear_logs"), InvokeAnswer(nullptr));
    EXPECT_EQ(app.invoke("app_logs"), InvokeAnswer(Json::array()));
}

TEST(Invoke, SaveRuleAnswersTheViewOfTheSavedRule) {
    DesktopApp app(Script::Obey);
    // A null id saves a new rule, and the empty name is replaced by one made from the protocol
    // label, listen port and target, as the next lines show.
    const Json input = {{"id", nullptr},       {"name", ""},
                        {"protocol", "Both"},  {"listen", "0.0.0.0:8080"},
                        {"target", "127.0.0.1:80"}, {"enabled", true}};
    const auto answer = app.invoke("save_rule", {{"input", input}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["name"], "TCP+UDP-8080 => 127.0.0.1:80");
    EXPECT_EQ((*answer)["protocol"], "TCP+UDP");
    // The rule is stopped although enabled is true.
    EXPECT_EQ((*answer)["status"], "stopped");
    const auto id = (*answer)["id"].get<std::string>();
    EXPECT_EQ(app.invoke("app_snapshot").value()["rules"][0]["id"], id);

    // Stopping a rule that is already stopped is answered with null.
    EXPECT_EQ(app.invoke("set_rule_running", {{"id", id}, {"running", false}}),
              InvokeAnswer(nullptr));
    EXPECT_EQ(app.invoke("delete_rule", {{"id", id}}), InvokeAnswer(nullptr));
    EXPECT_EQ(app.invoke("app_snapshot").value()["rules"], Json::array());
}

TEST(Invoke, WaitingCommandsAnswerFromTheShellRuntime) {
    DesktopApp app(Script::Hold);
    const auto caller = std::this_thread::get_id();
    std::thread::id answered_on;
    auto pending = std::make_shared<PendingAnswer>();
    // The responder holds its own copy of the shared pointer, so the pending answer outlives this
    // scope however late it comes.
    handle_invoke(app.state(), "stop_all", Json::object(), [&, pending](InvokeAnswer answer) {
        answered_on = std::this_thread::get_id();
        pending->put(std::move(answer));
    });
    // While stop_all waits for the manager, the page's polls are answered as usual.
    EXPECT_TRUE(app.invoke("app_snapshot").has_value());
    EXPECT_TRUE(app.invoke("app_logs").has_value());
    const auto answer = pending->wait();
    ASSERT_TRUE(answer);
    // With the Hold script, stop_all ends in its timeout message.
    EXPECT_EQ(*answer, InvokeAnswer(std::unexpected("等待本地转发停止超时")));
    EXPECT_EQ(pending->calls(), 1);
    // The answer comes from a thread other than the test's own.
    EXPECT_NE(answered_on, caller);
}

TEST(Invoke, AWaitingCommandThatFailsUnexpectedlyIsAnsweredOnce) {
    auto rule = tcp_rule(free_port(), "running");
    DesktopApp app(Script::Obey, {rule});
    forwarder::RuntimeMap map;
    // Publishing the rule as running gives service_action local forwarding to stop before it
    // launches.
    map[rule.id].state = forwarder::RuleState::Running{};
    app.publish(map);
    // The wait after the launch fails, and so does the restore that follows it.
    app.fail_status_queries(2);
    const auto pending = app.invoke_later("service_action", {{"action", "start"}});
    // The wait is bounded, so a call that is never answered fails the test instead of hanging it.
    const auto answer = pending->wait(10s);
    ASSERT_TRUE(answer) << "the call was never answered";
    EXPECT_EQ(*answer,
              InvokeAnswer(std::unexpected("命令 service_action 异常结束: status query failed")));
    // Counted once the command has let go of its responder: a second answer may come
    // after the first.
    ASSERT_TRUE(pending->wait_end(10s)) << "the command never ended";
    EXPECT_EQ(pending->calls(), 1);
    // Only the stop of local forwarding reached the manager before the failure.
    EXPECT_EQ(kinds(app.seen()), std::vector<std::string>{"StopAll"});
}

TEST(Invoke, ServiceActionIsHandedOnWithItsWord) {
    DesktopApp app(Script::Obey);
    // Words that launch nothing: a known one would run this test program elevated.
    for (const char* action : {"Start", "restart", ""}) {
        const auto answer = app.invoke("service_action", {{"action", action}});
        EXPECT_FALSE(answer) << action;
        // Each failure comes from the action itself rather than argument parsing, which shows the
        // word was passed on as given.
        EXPECT_FALSE(error_text(answer).starts_with("invalid args")) << error_text(answer);
    }
    EXPECT_TRUE(app.seen().empty());
}

}  // namespace
}  // namespace kavlion::desktop_test
