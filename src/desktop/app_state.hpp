#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "desktop/guarded.hpp"
#include "desktop/service_actions.hpp"
#include "desktop/service_status.hpp"
#include "forwarder/manager.hpp"
#include "forwarder/manager_command.hpp"
#include "log/memory_log.hpp"
#include "model/config_dirs.hpp"
#include "model/rule.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kavlion::desktop {

// How long the teardown waits for the forwarding manager to end after Shutdown.
inline constexpr std::chrono::milliseconds MANAGER_EXIT_TIMEOUT{5000};
// How long stop_local_forwarding waits for the manager to confirm that every rule stopped.
inline constexpr std::chrono::milliseconds STOP_ALL_TIMEOUT{10000};

// What the state takes from its surroundings besides its six fields: the two outside facts
// the commands act on, the two time limits, and what the service_action command runs. The
// program keeps the defaults; tests give a status of their choice, a folder of their own,
// short limits and an elevated run that launches nothing.
struct AppOptions {
    std::function<ServiceStatusText()> service_status = [] { return query_service_status(); };
    std::function<std::filesystem::path()> rules_dir = [] { return model::gui_config_dir(); };
    std::chrono::milliseconds manager_exit_timeout = MANAGER_EXIT_TIMEOUT;
    std::chrono::milliseconds stop_all_timeout = STOP_ALL_TIMEOUT;
    ServiceActionOptions service_actions;
};

// The desktop application's one shared state, used by every front-end command. Commands
// change the running set only through `command_tx` and learn the outcome only through
// `stats`. No field is reassigned, and no operation holds two of its mutexes at once (the
// log list's lock may be taken inside `rules`, never the other way round).
//
// Destroying it is the teardown: Shutdown to the manager, a wait of at most
// `manager_exit_timeout` for its task, then the fields released in declared order, the
// runtime (the last reference to it) last but one. It must not run on a thread of `runtime`.
class AppState {
  public:
    AppState(std::vector<model::Rule> rules, forwarder::CommandSender command_tx,
             forwarder::RuntimeReceiver stats, runtime::TaskHandle<void> manager,
             std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<log::LogList> logs,
             AppOptions options = {});
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const AppOptions options;

    // The desktop rule list, as last saved to the rules file.
    Guarded<std::vector<model::Rule>> rules;
    // The only sender the desktop keeps; empty only once the teardown has released it.
    std::optional<forwarder::CommandSender> command_tx;
    // The latest published states; empty only once the teardown has released it.
    Guarded<std::optional<forwarder::RuntimeReceiver>> stats;
    // Present from start-up until the teardown takes it.
    Guarded<std::optional<runtime::TaskHandle<void>>> manager;
    // The runtime of the manager and every forwarding task; held here alone.
    std::shared_ptr<runtime::Runtime> runtime;
    std::shared_ptr<log::LogList> logs;

    // The latest published map, copied under `stats`.
    forwarder::RuntimeMap runtime_map();
    // A copy of the rule list, taken under `rules`.
    std::vector<model::Rule> rules_copy();
    // Sends on `command_tx`; "channel closed" once the manager receives no more.
    core::Result<void> send(forwarder::ManagerCommand command) const;
};

// Completes when the manager task has ended or `timeout` has passed, whichever comes first.
// Owns the handle; dropping it after a time-out leaves the task running.
asio::awaitable<void> wait_manager_exit(runtime::TaskHandle<void> manager,
                                        std::chrono::milliseconds timeout);

}  // namespace kavlion::desktop
