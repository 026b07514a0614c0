/*
 * Exercises the desktop rule commands save_rule, delete_rule, set_rule_running and start_all, plus
 * the stop_all invocation, against a DesktopApp fixture. Most tests use a scripted manager and
 * read back the commands it received through seen() and kinds(). Each test calls the commands on
 * app.state() and then checks three places: the in-memory list from rules_copy(), the rules file
 * loaded back from app.folder(), and the manager's commands. The service-guard and closed-channel
 * tests pin the exact error texts. The last test drives the real manager over real TCP ports taken
 * from free_port().
 */
#include "desktop/rule_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "model/rules_file.hpp"
#include "support/desktop_app.hpp"

namespace kavlion::desktop_test {
namespace {

namespace fs = std::filesystem;
using forwarder::RuleRuntime;
using forwarder::RuleState;
using model::Protocol;

// Expected error for any listen text that fails the strict IPv4:port form; it is compared whole,
// so the command code and this constant must change together.
constexpr std::string_view LISTEN_FORMAT = "监听地址格式应为 IPv4:端口，例如 0.0.0.0:8080";
// Expected refusal while the service counts as active; the guard test compares every blocked
// command against it.
constexpr std::string_view GUARD_TEXT = "Windows 服务正在运行，请先停止服务再操作本地转发规则";

// Builds an enabled input with a fixed target and no id, so save_rule treats it as a new rule;
// tests set id themselves when they mean to replace one.
model::RuleInput input_for(std::string listen, std::string name = "web",
                           Protocol protocol = Protocol::Tcp) {
    model::RuleInput input;
    input.name = std::move(name);
    input.protocol = protocol;
    input.listen = std::move(listen);
    input.target = "127.0.0.1:80";
    input.enabled = true;
    return input;
}

// Collapses a result to its full error text, or to the empty string on success, so a single
// EXPECT_EQ checks both the outcome and the message.
std::string error_of(const core::Result<void>& result) {
    return result ? "" : result.error().full();
}
// Same for results carrying a value, so save_rule and the void-returning commands can be checked
// alike.
template <typename T>
std::string error_of(const core::Result<T>& result) {
    return result ? "" : result.error().full();
}

// Reads the rules back from disk rather than memory. A load failure is recorded as a test failure
// and yields an empty list, so the caller's comparison still runs.
std::vector<model::Rule> rules_in_file(const DesktopApp& app) {
    auto loaded = model::load_rules(app.folder());
    EXPECT_TRUE(loaded) << loaded.error().full();
    return loaded ? *loaded : std::vector<model::Rule>{};
}

// All cases save into the same app without ids, so each accepted case appends a rule and the size
// check afterwards counts the accepted ones.
TEST(SaveRule, ListenTextsInTheStrictForm) {
    struct Case {
        std::string listen;
        std::optional<std::string> saved;  // the stored address, or refused
    };
    // Accepted texts are trimmed of spaces, tabs and the ideographic space U+3000, and a
    // leading-zero port is normalised, e.g. 08080 becomes 8080. Leading zeros in an octet, host
    // names, IPv6 forms, missing or out-of-range ports, inner spaces and empty text are refused.
    const Case cases[] = {
        {" 127.0.0.1:8080 ", "127.0.0.1:8080"},
        {"\u3000127.0.0.1:8080\t", "127.0.0.1:8080"},
        {"0.0.0.0:08080", "0.0.0.0:8080"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        {"00.0.0.0:8080", std::nullopt},
        {"010.0.0.1:8080", std::nullopt},
        {"localhost:8080", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"256.0.0.1:8080", std::nullopt},
        {"[::1]:8080", std::nullopt},
        {"::1:8080", std::nullopt},
        {"127.0.0.1:80 80", std::nullopt},
        {"", std::nullopt},
    };
    DesktopApp app(Script::Obey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        const auto saved = save_rule(input_for(c.listen), app.state());
        if (c.saved) {
            ASSERT_TRUE(saved) << saved.error().full();
            EXPECT_EQ(saved->listen, *c.saved);
        } else {
            EXPECT_EQ(error_of(saved), LISTEN_FORMAT);
        }
    }
    // Four cases carry a saved address, so four rules; a refused listen adds nothing.
    EXPECT_EQ(app.state().rules_copy().size(), 4u);
    // Port 0 passes the form and is refused by validation.
    EXPECT_EQ(error_of(save_rule(input_for("0.0.0.0:0"), app.state())), "监听端口不能为 0");
    // The port-0 refusal comes from a later validation step, and it too leaves the list at four.
    EXPECT_EQ(app.state().rules_copy().size(), 4u);
}

// After trimming, an empty name, a blank name or the bare placeholder 新规则 is replaced by protocol
// label, listen port and target; any other name is kept, trimmed, e.g. "新规则 2".
TEST(SaveRule, EmptyAndPlaceholderNamesAreGenerated) {
    struct Case {
        std::string name;
        Protocol protocol;
        std::string expected;
    };
    const Case cases[] = {
        {"", Protocol::Tcp, "TCP-8080 => 127.0.0.1:80"},
        {"   ", Protocol::Udp, "UDP-8080 => 127.0.0.1:80"},
        {"新规则", Protocol::Both, "TCP+UDP-8080 => 127.0.0.1:80"},
        {" 新规则\u3000", Protocol::Tcp, "TCP-8080 => 127.0.0.1:80"},
        {"新规则 2", Protocol::Tcp, "新规则 2"},
        {"  web  ", Protocol::Tcp, "web"},
    };
    DesktopApp app(Script::Obey);
    for (const auto& c : cases) {
        auto input = input_for("0.0.0.0:8080", c.name, c.protocol);
        // The padded target shows that both the stored target and the generated name use the
        // trimmed form.
        input.target = " 127.0.0.1:80 ";
        const auto saved = save_rule(input, app.state());
        ASSERT_TRUE(saved) << saved.error().full();
        EXPECT_EQ(saved->name, c.expected) << '"' << c.name << '"';
        EXPECT_EQ(saved->target, "127.0.0.1:80");
    }
}

// Covers id assignment, replacement by id, and agreement between memory and file after the saves.
TEST(SaveRule, WritesTheFileThenKeepsTheList) {
    DesktopApp app(Script::Obey);
    const auto first = save_rule(input_for("127.0.0.1:8080", "first"), app.state());
    ASSERT_TRUE(first) << first.error().full();
    // A new rule gets a random version-4 id.
    EXPECT_EQ(first->id.bytes()[6] >> 4, 4);
    // A freshly saved rule reports stopped, because saving never starts it.
    EXPECT_EQ(first->status, "stopped");

    auto with_id = input_for("127.0.0.1:8081", "second");
    // A caller-supplied id that matches no existing rule is kept as given, and the rule is
    // appended.
    with_id.id = model::RuleId::generate().value();
    const auto second = save_rule(with_id, app.state());
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(second->id, *with_id.id);

    // The same id again replaces the rule in its place.
    auto changed = input_for("127.0.0.1:9090", "first, changed");
    changed.id = first->id;
    changed.enabled = false;
    ASSERT_TRUE(save_rule(changed, app.state()));

    const auto list = app.state().rules_copy();
    ASSERT_EQ(list.size(), 2u);
    // The replaced rule keeps index 0 instead of moving to the end.
    EXPECT_EQ(list[0].id, first->id);
    EXPECT_EQ(list[0].name, "first, changed");
    EXPECT_EQ(list[0].listen.to_string(), "127.0.0.1:9090");
    EXPECT_FALSE(list[0].enabled);
    EXPECT_EQ(list[1].id, *with_id.id);
    // The file holds exactly the in-memory list, in the same order.
    EXPECT_EQ(rules_in_file(app), list);
    // Saving starts nothing, whatever `enabled` says.
    EXPECT_TRUE(app.seen().empty());
}

// The rules folder is pointed beneath a regular file so that creating it fails. Both save and
// delete must then leave the list and the manager untouched.
TEST(SaveRule, AFailedWriteChangesNothing) {
    DesktopApp app(Script::Obey, {tcp_rule(8080, "kept")});
    // A folder that cannot be created: its parent is a file.
    std::ofstream(app.folder() / "blocker") << "x";
    app.set_rules_dir(app.folder() / "blocker" / "rules");
    const auto saved = save_rule(input_for("127.0.0.1:8081"), app.state());
    // Only the prefix is compared, because the rest is the platform's filesystem error text.
    EXPECT_TRUE(error_of(saved).starts_with("保存配置失败: ")) << error_of(saved);
    ASSERT_EQ(app.state().rules_copy().size(), 1u);
    EXPECT_EQ(app.state().rules_copy()[0].name, "kept");

    const auto id = app.state().rules_copy()[0].id;
    EXPECT_TRUE(error_of(delete_rule(id, app.state())).starts_with("保存配置失败: "));
    EXPECT_EQ(app.state().rules_copy().size(), 1u);
    EXPECT_TRUE(app.seen().empty());
}

// Of five rules, four get a published state and one has none. Only the Running and Restarting
// states lead to a Restart when the rule is saved.
TEST(SaveRule, RestartsOnlyARuleThatRuns) {
    auto running = tcp_rule(8081, "running");
    auto restarting = tcp_rule(8082, "restarting");
    auto stopped = tcp_rule(8083, "stopped");
    auto failed = tcp_rule(8084, "failed");
    auto unknown = tcp_rule(8085, "unknown");
    DesktopApp app(Script::Obey, {running, restarting, stopped, failed, unknown});
    app.publish({
        {running.id, RuleRuntime{RuleState::Running{}, {}}},
        {restarting.id, RuleRuntime{RuleState::Restarting{}, {}}},
        {stopped.id, RuleRuntime{RuleState::Stopped{}, {}}},
        {failed.id, RuleRuntime{RuleState::Failed{"bind failed"}, {}}},
    });
    for (const auto& rule : {running, restarting, stopped, failed, unknown}) {
        auto input = input_for("127.0.0.1:9000", rule.name + " renamed");
        input.id = rule.id;
        ASSERT_TRUE(save_rule(input, app.state()));
    }
    // Shutdown is sent last, so once the manager has ended, every earlier command has been
    // recorded and seen() is complete.
    app.state().send(forwarder::ManagerCommand::Shutdown{});
    app.wait_map([&](const forwarder::RuntimeMap&) { return app.manager_ended(); });
    const auto seen = app.seen();
    // The Stopped, Failed and unpublished rules are saved without any command to the manager.
    ASSERT_EQ(kinds(seen), (std::vector<std::string>{"Restart", "Restart", "Shutdown"}));
    EXPECT_EQ(seen[0].id, running.id);
    // The Restart carries the rule as just saved, including the new name.
    EXPECT_EQ(seen[0].rule->name, "running renamed");
    EXPECT_EQ(seen[1].id, restarting.id);
}

TEST(DeleteRule, RemovesFromFileListAndManager) {
    auto kept = tcp_rule(8080, "kept");
    auto gone = tcp_rule(8081, "gone");
    DesktopApp app(Script::Obey, {kept, gone});
    // An unknown id succeeds without writing anything.
    ASSERT_TRUE(delete_rule(model::RuleId::generate().value(), app.state()));
    EXPECT_FALSE(fs::exists(app.rules_file()));
    EXPECT_TRUE(app.seen().empty());

    ASSERT_TRUE(delete_rule(gone.id, app.state()));
    // The remaining rule is unchanged in memory and in the file, and the manager gets a single
    // Remove for the deleted id.
    EXPECT_EQ(app.state().rules_copy(), std::vector<model::Rule>{kept});
    EXPECT_EQ(rules_in_file(app), std::vector<model::Rule>{kept});
    const auto seen = app.seen();
    ASSERT_EQ(kinds(seen), std::vector<std::string>{"Remove"});
    EXPECT_EQ(seen[0].id, gone.id);
}

// Starting validates the rule, while stopping only needs the id to exist. Neither touches the
// rules file.
TEST(SetRuleRunning, StartsValidRulesAndStopsAnyKnownOne) {
    auto good = tcp_rule(8080, "good");
    auto bad = tcp_rule(0, "bad");
    DesktopApp app(Script::Obey, {good, bad});
    const auto missing = model::RuleId::generate().value();
    EXPECT_EQ(error_of(set_rule_running(missing, true, app.state())), "规则不存在");
    EXPECT_EQ(error_of(set_rule_running(missing, false, app.state())), "规则不存在");
    // Validation fails before anything is sent, so the bad rule produces no Start.
    EXPECT_EQ(error_of(set_rule_running(bad.id, true, app.state())), "监听端口不能为 0");
    EXPECT_TRUE(set_rule_running(bad.id, false, app.state()));
    EXPECT_TRUE(set_rule_running(good.id, true, app.state()));
    const auto seen = app.seen();
    // The failed calls sent nothing, which leaves just the Stop of bad and the Start of good.
    ASSERT_EQ(kinds(seen), (std::vector<std::string>{"Stop", "Start"}));
    EXPECT_EQ(seen[0].id, bad.id);
    EXPECT_EQ(seen[1].rule, good);
    EXPECT_FALSE(fs::exists(app.rules_file()));
}

// start_all validates every rule first and sends nothing if any rule fails; otherwise it starts
// each rule whatever its enabled flag says.
TEST(StartAll, AllValidOrNoneStarted) {
    {
        DesktopApp app(Script::Obey);
        // An empty list is a success, and nothing is sent.
        EXPECT_TRUE(start_all(app.state()));
        EXPECT_TRUE(app.seen().empty());
    }
    auto first = tcp_rule(8080, "first");
    auto disabled = tcp_rule(8081, "disabled");
    disabled.enabled = false;
    auto invalid = tcp_rule(8082, "broken");
    invalid.enabled = false;
    invalid.target = "nowhere";
    {
        DesktopApp app(Script::Obey, {first, invalid, disabled});
        // The invalid rule is disabled yet still validated; the error is prefixed with the rule's
        // name.
        EXPECT_EQ(error_of(start_all(app.state())), "broken: 目标地址格式应为 host:port");
        EXPECT_TRUE(app.seen().empty());
    }
    DesktopApp app(Script::Obey, {first, disabled});
    ASSERT_TRUE(start_all(app.state()));
    const auto seen = app.seen();
    ASSERT_EQ(kinds(seen), (std::vector<std::string>{"Start", "Start"}));
    EXPECT_EQ(seen[0].rule, first);
    // The disabled rule is started too, in list order after first.
    EXPECT_EQ(seen[1].rule, disabled);
}

// Loops over the five active service states. Every command that would change rules or start
// forwarding must fail with the guard text and leave the file, the list and the manager untouched.
TEST(ServiceGuard, RefusesChangesAndStartsButAllowsStops) {
    auto rule = tcp_rule(8080, "rule");
    DesktopApp app(Script::Obey, {rule});
    auto existing = input_for("127.0.0.1:8080", "renamed");
    existing.id = rule.id;
    for (const char* status : {"Running", "StartPending", "StopPending", "PausePending", "Paused"}) {
        SCOPED_TRACE(status);
        app.set_status(status);
        EXPECT_EQ(error_of(save_rule(existing, app.state())), GUARD_TEXT);
        EXPECT_EQ(error_of(save_rule(input_for("127.0.0.1:8081"), app.state())), GUARD_TEXT);
        EXPECT_EQ(error_of(delete_rule(rule.id, app.state())), GUARD_TEXT);
        EXPECT_EQ(error_of(start_all(app.state())), GUARD_TEXT);
        EXPECT_EQ(error_of(set_rule_running(rule.id, true, app.state())), GUARD_TEXT);
    }
    EXPECT_FALSE(fs::exists(app.rules_file()));
    EXPECT_EQ(app.state().rules_copy(), std::vector<model::Rule>{rule});
    EXPECT_TRUE(app.seen().empty());

    // Stopping a single rule and stop_all still pass while the service is active, and both reach
    // the manager.
    ASSERT_TRUE(set_rule_running(rule.id, false, app.state()));
    EXPECT_EQ(app.invoke("stop_all"), InvokeAnswer(nullptr));
    EXPECT_EQ(kinds(app.seen()), (std::vector<std::string>{"Stop", "StopAll"}));

    // The states in which the service does not forward let everything through.
    for (const char* status : {"Stopped", "ContinuePending", "NotInstalled"}) {
        app.set_status(status);
        EXPECT_TRUE(start_all(app.state())) << status;
    }
}

// After Shutdown the manager's channel is closed, so every command that has to send reports
// "channel closed".
TEST(ClosedChannel, EverySendingCommandSaysSo) {
    auto running = tcp_rule(8080, "running");
    DesktopApp app(Script::Obey, {running});
    app.publish({{running.id, RuleRuntime{RuleState::Running{}, {}}}});
    app.state().send(forwarder::ManagerCommand::Shutdown{});
    app.wait_map([&](const forwarder::RuntimeMap&) { return app.manager_ended(); });

    EXPECT_EQ(error_of(set_rule_running(running.id, true, app.state())), "channel closed");
    EXPECT_EQ(error_of(set_rule_running(running.id, false, app.state())), "channel closed");
    EXPECT_EQ(error_of(start_all(app.state())), "channel closed");
    // The save itself stands; only the restart is lost.
    auto input = input_for("127.0.0.1:8080", "renamed");
    input.id = running.id;
    EXPECT_EQ(error_of(save_rule(input, app.state())), "channel closed");
    EXPECT_EQ(rules_in_file(app)[0].name, "renamed");
    // Delete likewise rewrites the file before its Remove fails to send, which leaves the file
    // empty.
    EXPECT_EQ(error_of(delete_rule(running.id, app.state())), "channel closed");
    EXPECT_TRUE(rules_in_file(app).empty());
    EXPECT_EQ(app.invoke("stop_all"), InvokeAnswer(std::unexpected("channel closed")));
}

// The manager script decides how stop_all ends: a confirmed stop answers null, while a dropped
// confirmation and an unanswered request each map to their own error text.
TEST(StopLocalForwarding, ConfirmedDroppedOrTimedOut) {
    struct Case {
        Script script;
        InvokeAnswer answer;
    };
    const Case cases[] = {
        {Script::Obey, nullptr},
        {Script::Drop, std::unexpected("转发管理器未确认停止")},
        {Script::Hold, std::unexpected("等待本地转发停止超时")},
    };
    for (const auto& c : cases) {
        DesktopApp app(c.script);
        EXPECT_EQ(app.invoke("stop_all"), c.answer);
    }
}

// The whole road with the real manager and real sockets.
TEST(RuleCommands, DriveTheRealManager) {
    // Two distinct free ports, so the restart can be seen moving the listener from one to the
    // other.
    const auto first_port = free_port();
    const auto port = free_port();
    const auto listen = [](std::uint16_t p) { return fmt::format("127.0.0.1:{}", p); };
    DesktopApp app;
    auto saved = save_rule(input_for(listen(first_port), ""), app.state());
    ASSERT_TRUE(saved) << saved.error().full();
    const auto id = saved->id;
    // The port is still free, which shows that saving alone bound nothing.
    EXPECT_TRUE(tcp_port_free(first_port)) << "saving started the rule";

    ASSERT_TRUE(set_rule_running(id, true, app.state()));
    // wait_map blocks until the published runtime map satisfies the predicate, so the checks after
    // it see the settled state.
    app.wait_map([&](const forwarder::RuntimeMap& map) { return is_running(map, id); });
    EXPECT_FALSE(tcp_port_free(first_port));

    // A running rule is restarted with its new settings.
    auto moved = input_for(listen(port), "moved");
    moved.id = id;
    ASSERT_TRUE(save_rule(moved, app.state()));
    app.wait_map([&](const forwarder::RuntimeMap& map) {
        return is_running(map, id) && !tcp_port_free(port);
    });
    // The old port is released once the rule runs on the new one.
    EXPECT_TRUE(tcp_port_free(first_port));
    EXPECT_EQ(app.invoke("app_snapshot").value()["rules"][0]["listen"], listen(port));

    ASSERT_TRUE(set_rule_running(id, false, app.state()));
    app.wait_map([&](const forwarder::RuntimeMap& map) {
        return map.contains(id) && map.at(id).state.is<RuleState::Stopped>();
    });
    EXPECT_TRUE(tcp_port_free(port));

    ASSERT_TRUE(start_all(app.state()));
    app.wait_map([&](const forwarder::RuntimeMap& map) { return is_running(map, id); });
    EXPECT_EQ(app.invoke("stop_all"), InvokeAnswer(nullptr));
    // Confirmed means stopped: the port is free at once.
    EXPECT_TRUE(tcp_port_free(port));

    ASSERT_TRUE(set_rule_running(id, true, app.state()));
    app.wait_map([&](const forwarder::RuntimeMap& map) { return is_running(map, id); });
    // One real connection through the rule must show as total_conns 1, both in the runtime map and
    // in the snapshot.
    ASSERT_TRUE(touch_tcp(port));
    app.wait_map([&](const forwarder::RuntimeMap& map) {
        return is_running(map, id) && map.at(id).stats.total_conns == 1;
    });
    EXPECT_EQ(app.invoke("app_snapshot").value()["rules"][0]["stats"]["total_conns"], 1);

    ASSERT_TRUE(delete_rule(id, app.state()));
    app.wait_map([&](const forwarder::RuntimeMap& map) { return !map.contains(id); });
    // Refused, not bound: the relayed connection may leave the port in TIME_WAIT.
    EXPECT_FALSE(touch_tcp(port));
    // Deleting also leaves the rules file empty.
    EXPECT_TRUE(rules_in_file(app).empty());
}

}  // namespace
}  // namespace kavlion::desktop_test
