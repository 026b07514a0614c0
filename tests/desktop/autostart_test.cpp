/*
 * Checks start_enabled_rules, which takes the rules and the service status word. It starts each
 * enabled rule in file order through the callback. An enabled rule that fails validation gets an
 * error log instead of a start. While the service is Running, StartPending or Paused, it starts
 * and logs nothing. Capture is a log destination that records each event as its level and message.
 */
#include "desktop/autostart.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "model/validate_rule.hpp"

namespace kavlion::desktop {
namespace {

// Every rule is TCP, and the id and address are dereferenced, so the strings passed must parse.
model::Rule rule(const char* id, std::string name, const char* listen, std::string target,
                 bool enabled) {
    return model::Rule{*model::RuleId::parse(id), std::move(name), model::Protocol::Tcp,
                       *model::parse_socket_address_v4(listen), std::move(target), enabled};
}

struct Capture : log::Destination {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Event& event) override {
        std::lock_guard lock(mutex);
        // Only the Error level is told apart, so the cases can check that validation failures, and
        // nothing else, log as errors.
        lines.push_back(std::string(event.level == log::Level::Error ? "ERROR " : "OTHER ") +
                        std::string(event.message));
    }
};

TEST(Autostart, EnabledRulesStartInFileOrderUnlessTheServiceIsActive) {
    const std::vector<model::Rule> rules = {
        rule("00000000-0000-4000-8000-000000000003", "c", "127.0.0.1:7003", "127.0.0.1:80", true),
        rule("00000000-0000-4000-8000-000000000001", "bad", "127.0.0.1:0", "127.0.0.1:80", true),
        // Disabled and invalid: neither validated nor logged.
        rule("00000000-0000-4000-8000-000000000004", "off", "127.0.0.1:0", "", false),
        rule("00000000-0000-4000-8000-000000000002", "a", "127.0.0.1:7001", "127.0.0.1:81", true),
    };
    // The expected text comes from validate_rule itself, so the test does not fix its wording; the
    // listen port 0 is what makes this rule bad.
    const std::string bad_message = *model::validate_rule(rules[1]);

    struct Case {
        const char* status;
        std::vector<std::string> started;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"NotInstalled", {"c", "a"}, {"ERROR 规则 bad 校验失败: " + bad_message}},
        {"Stopped", {"c", "a"}, {"ERROR 规则 bad 校验失败: " + bad_message}},
        {"Running", {}, {}},
        {"StartPending", {}, {}},
        {"Paused", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto capture = std::make_shared<Capture>();
        // The capture is installed for this case only and removed before the next case installs
        // its own.
        log::install(capture);
        std::vector<std::string> started;
        // The status is passed as the word the service query reports.
        start_enabled_rules(rules, c.status,
                            [&](const model::Rule& r) { started.push_back(r.name); });
        log::install(nullptr);
        // File order is kept: "c" starts before "a" although its id sorts later.
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(capture->lines, c.lines);
    }
}

}  // namespace
}  // namespace kavlion::desktop
