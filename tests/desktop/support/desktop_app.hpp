#pragma once

// An AppState as the desktop builds it, in-process: its rules folder is a temporary one, the
// service status is whatever the test sets, and the time limits are short. Its manager is
// either the real one (own engine-lock name) or a scripted stand-in that records what it is
// sent, with the published map in the test's hands.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app_state.hpp"
#include "desktop/invoke.hpp"
#include "forwarder/manager.hpp"
#include "model/rule.hpp"
#include "support/free_port.hpp"
#include "support/temp_folder.hpp"

namespace kavlion::desktop_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace kavlion::desktop;

using test::TempFolder;

// How the scripted manager treats StopAll; every mode but Stubborn ends on Shutdown or when
// the channel closes.
enum class Script {
    Obey,     // answers StopAll
    Drop,     // drops the reply unanswered
    Hold,     // keeps the reply and never answers
    Stubborn  // ignores everything, keeps a listening socket and never ends on its own
};

// One command as the scripted manager saw it.
struct Seen {
    std::string kind;  // "Start", "Stop", "Restart", "Remove", "StopAll", "Shutdown"
    std::optional<model::RuleId> id;
    std::optional<model::Rule> rule;
};

// Where a responder puts its answer; counts the calls, which must be exactly one.
class PendingAnswer {
  public:
    void put(InvokeAnswer answer);
    // The last copy of the responder is gone: no answer can come after this.
    void end();
    // Waits (bounded) for the answer; nullopt when none came in time.
    std::optional<InvokeAnswer> wait(std::chrono::milliseconds timeout = 20s);
    // Waits (bounded) for end(); false when a responder still lives after `timeout`.
    bool wait_end(std::chrono::milliseconds timeout = 20s);
    bool answered();
    int calls();

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<InvokeAnswer> answer_;
    int calls_ = 0;
    bool ended_ = false;
};

class DesktopApp {
  public:
    // With the real manager.
    explicit DesktopApp(std::vector<model::Rule> rules = {});
    // With the scripted manager.
    DesktopApp(Script script, std::vector<model::Rule> rules = {});
    ~DesktopApp();

    AppState& state() { return *state_; }
    // Tears the state down now (what the shell's release does).
    void teardown() { state_.reset(); }

    void set_status(std::string text);
    // The next `count` status queries throw instead of answering.
    void fail_status_queries(int count);
    // Where save_rules writes; defaults to the temporary folder.
    void set_rules_dir(std::filesystem::path dir);
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path rules_file() const { return folder_.path() / "rules.json"; }

    // One call through the dispatcher; waits (bounded) for its one answer.
    InvokeAnswer invoke(std::string_view command, const Json& args = Json::object());
    // Starts a call and returns where its answer will arrive, for the commands that wait.
    std::shared_ptr<PendingAnswer> invoke_later(std::string_view command,
                                                const Json& args = Json::object());

    // Real manager: polls the published map until `done` holds (fails the test after 15 s).
    forwarder::RuntimeMap wait_map(const std::function<bool(const forwarder::RuntimeMap&)>& done);
    // Scripted manager: publishes a map, and reads what the manager was sent so far.
    void publish(forwarder::RuntimeMap map);
    // Everything sent to the scripted manager so far, once it has all arrived.
    std::vector<Seen> seen();
    // Whether the manager task has ended by itself (not dropped by the runtime's shutdown).
    bool manager_ended();
    // The port the stubborn manager listens on.
    std::uint16_t stubborn_port() const { return *stubborn_port_; }

    struct Shared;  // what the options and the scripted manager share with the test

  private:
    void build(std::vector<model::Rule> rules, std::optional<Script> script);

    TempFolder folder_;
    std::shared_ptr<Shared> shared_;
    std::optional<forwarder::RuntimeSender> published_;
    std::optional<forwarder::RuntimeReceiver> observer_;  // the real manager's map, watched
    std::shared_ptr<std::uint16_t> stubborn_port_ = std::make_shared<std::uint16_t>(0);
    std::vector<model::RuleId> markers_;  // of seen(), left out of what it reports
    std::unique_ptr<AppState> state_;
};

// A TCP rule on 127.0.0.1:`port`, forwarding to a port that refuses.
model::Rule tcp_rule(std::uint16_t port, std::string name = "rule");
model::Rule rule_of(model::Protocol protocol, std::uint16_t port, std::string name = "rule");
using test::free_port;
// Whether a TCP listener / a UDP socket can be bound on 127.0.0.1:`port` right now.
bool tcp_port_free(std::uint16_t port);
bool udp_port_free(std::uint16_t port);
// Opens and closes one TCP connection to 127.0.0.1:`port`; false when it was refused.
bool touch_tcp(std::uint16_t port);

bool is_running(const forwarder::RuntimeMap& map, const model::RuleId& id);

// The kinds of the commands the scripted manager saw, in order.
std::vector<std::string> kinds(const std::vector<Seen>& seen);

}  // namespace kavlion::desktop_test
