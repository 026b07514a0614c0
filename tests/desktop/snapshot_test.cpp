/*
 * Checks the snapshot the desktop app builds from its state. The tests cover the order of its
 * top-level and per-rule JSON fields, how each rule's published runtime entry (or the lack of one)
 * becomes status, error and stats, that 64-bit counters and control characters survive a dump and
 * re-parse, and how utf8_lossy replaces ill-formed bytes. Each test builds a DesktopApp with
 * Script::Obey, so the test itself publishes the runtime map that build_snapshot reads.
 */
#include "desktop/snapshot.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "desktop/app_state.hpp"
#include "model/rule_json.hpp"
#include "platform/admin.hpp"
#include "platform/path_text.hpp"
#include "support/desktop_app.hpp"

namespace kavlion::desktop_test {
namespace {

using forwarder::RuleRuntime;
using forwarder::RuleState;
using forwarder::RuleStatsSnapshot;

// Collects the keys in the order the object yields them, so the comparisons below check field
// order as well as which fields are present.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// With no rules the snapshot still carries all five top-level fields in the listed order, and
// service_active follows the status: false for NotInstalled.
TEST(Snapshot, WithoutRulesTheServiceFieldsStillCome) {
    DesktopApp app(Script::Obey);
    app.set_status("NotInstalled");
    const auto json = to_json(build_snapshot(app.state()));
    EXPECT_EQ(keys(json), (std::vector<std::string>{"rules", "service_status", "service_active",
                                                    "is_admin", "config_dir"}));
    EXPECT_EQ(json["rules"], Json::array());
    EXPECT_EQ(json["service_status"], "NotInstalled");
    EXPECT_EQ(json["service_active"], false);
    // is_admin and config_dir are not scripted: they must match what the platform reports for this
    // process and the app's folder as path_text renders it.
    EXPECT_EQ(json["is_admin"], platform::is_admin());
    EXPECT_EQ(json["config_dir"], platform::path_text(app.folder()));

    // The status is read again on each build, so changing it and building again is enough to see
    // StartPending counted as active.
    app.set_status("StartPending");
    const auto pending = build_snapshot(app.state());
    EXPECT_EQ(pending.service_status, "StartPending");
    EXPECT_TRUE(pending.service_active);
}

// never_started gets no map entry and must still show as stopped with zero stats; stopped has an
// entry whose stats carry an old last_error but no rule-level error; failed is also disabled, so
// enabled is false for it alone.
TEST(Snapshot, EachRuleShowsItsPublishedEntry) {
    auto never_started = tcp_rule(1001, "never");
    auto stopped = rule_of(model::Protocol::Udp, 1002, "stopped");
    auto running = rule_of(model::Protocol::Both, 1003, "running");
    auto restarting = tcp_rule(1004, "restarting");
    auto failed = tcp_rule(1005, "failed");
    failed.enabled = false;
    DesktopApp app(Script::Obey, {never_started, stopped, running, restarting, failed});

    // In field order: active_conns 3, total_conns 40, bytes_in 500, bytes_out 6000, no last_error,
    // which is what the counted JSON below expects.
    const RuleStatsSnapshot counters{3, 40, 500, 6000, std::nullopt};
    RuleStatsSnapshot with_error = counters;
    with_error.last_error = "TCP bind 127.0.0.1:1005 failed: in use";
    // Only the scripted manager's map can be published, and the snapshot must read each rule's
    // entry from it.
    app.publish({
        {stopped.id, RuleRuntime{RuleState::Stopped{}, {0, 0, 0, 0, "earlier failure"}}},
        {running.id, RuleRuntime{RuleState::Running{}, counters}},
        {restarting.id, RuleRuntime{RuleState::Restarting{}, counters}},
        {failed.id, RuleRuntime{RuleState::Failed{"启动规则失败: TCP bind failed"}, with_error}},
    });

    const auto json = to_json(build_snapshot(app.state()));
    ASSERT_EQ(json["rules"].size(), 5u);
    struct Expect {
        const char* name;
        const char* protocol;
        const char* listen;
        const char* status;
        Json error;
        Json stats;
    };
    const Json zero = {{"active_conns", 0}, {"total_conns", 0}, {"bytes_in", 0}, {"bytes_out", 0},
                       {"last_error", nullptr}};
    const Json counted = {{"active_conns", 3}, {"total_conns", 40}, {"bytes_in", 500},
                          {"bytes_out", 6000}, {"last_error", nullptr}};
    Json counted_error = counted;
    counted_error["last_error"] = "TCP bind 127.0.0.1:1005 failed: in use";
    Json stopped_stats = zero;
    stopped_stats["last_error"] = "earlier failure";
    // Rules come back in the order they were given to DesktopApp; error is the Failed state's own
    // message, kept apart from stats.last_error, and null in every other state.
    const Expect expected[] = {
        {"never", "TCP", "127.0.0.1:1001", "stopped", nullptr, zero},
        {"stopped", "UDP", "127.0.0.1:1002", "stopped", nullptr, stopped_stats},
        {"running", "TCP+UDP", "127.0.0.1:1003", "running", nullptr, counted},
        {"restarting", "TCP", "127.0.0.1:1004", "restarting", nullptr, counted},
        {"failed", "TCP", "127.0.0.1:1005", "failed", "启动规则失败: TCP bind failed",
         counted_error},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& view = json["rules"][i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(keys(view), (std::vector<std::string>{"id", "name", "protocol", "listen",
                                                        "target", "enabled", "status", "error",
                                                        "stats"}));
        EXPECT_EQ(keys(view["stats"]), (std::vector<std::string>{"active_conns", "total_conns",
                                                                 "bytes_in", "bytes_out",
                                                                 "last_error"}));
        EXPECT_EQ(view["name"], expected[i].name);
        EXPECT_EQ(view["protocol"], expected[i].protocol);
        EXPECT_EQ(view["listen"], expected[i].listen);
        EXPECT_EQ(view["target"], "127.0.0.1:1");
        EXPECT_EQ(view["enabled"], std::string(expected[i].name) != "failed");
        EXPECT_EQ(view["status"], expected[i].status);
        EXPECT_EQ(view["error"], expected[i].error);
        EXPECT_EQ(view["stats"], expected[i].stats);
    }
    // The id is shown as the text RuleId::to_string gives.
    EXPECT_EQ(json["rules"][2]["id"], running.id.to_string());
}

// Counters above 2^53 would lose precision as doubles, so the dumped text must carry their exact
// digits and parse back to the same integers; the name and last_error mix quotes, backslashes and
// control characters, which must come out escaped.
TEST(Snapshot, LargeCountersAndEscapedNamesSurviveTheText) {
    auto rule = tcp_rule(8080, "a \"quoted\" \\ name\x01\n\t\x1f end 规则");
    DesktopApp app(Script::Obey, {rule});
    // 2^53 + 1 = 9007199254740993, the first integer a double cannot hold exactly, searched for
    // below as text.
    const std::uint64_t above_2_53 = (std::uint64_t{1} << 53) + 1;
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    app.publish({{rule.id, RuleRuntime{RuleState::Running{},
                                       {std::numeric_limits<std::uint32_t>::max(), above_2_53,
                                        largest, largest - 1, "x\"\\\x02"}}}});

    const auto text = model::dump_json(to_json(build_snapshot(app.state())));
    EXPECT_NE(text.find("9007199254740993"), std::string::npos) << text;
    // 2^64 - 1, the uint64 maximum, used for bytes_in.
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos) << text;
    // The name holds a newline, so a raw line break here would mean it went out unescaped.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "a raw line break in " << text;

    const auto parsed = Json::parse(text);
    const auto& view = parsed["rules"][0];
    EXPECT_EQ(view["name"].get<std::string>(), rule.name);
    EXPECT_EQ(view["stats"]["active_conns"].get<std::uint32_t>(),
              std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(view["stats"]["total_conns"].get<std::uint64_t>(), above_2_53);
    EXPECT_EQ(view["stats"]["bytes_in"].get<std::uint64_t>(), largest);
    EXPECT_EQ(view["stats"]["bytes_out"].get<std::uint64_t>(), largest - 1);
    EXPECT_EQ(view["stats"]["last_error"].get<std::string>(), "x\"\\\x02");
}

// Each byte that can start or continue no valid sequence gives its own U+FFFD, so the overlong,
// surrogate and above-range forms give one per byte, while a valid start cut short gives a single
// U+FFFD for all its bytes; well-formed text, including four-byte sequences, passes unchanged.
TEST(Snapshot, IllFormedTextBecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, as UTF-8 bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"C:\\Kavlion\\规则", "C:\\Kavlion\\规则"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},                  // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},       // a surrogate
        {"x\xE8\xA7", "x" + fffd},                  // cut short at the end
        {"\xE8\xA7" "a", fffd + "a"},               // cut short before a letter
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavlion::desktop_test
