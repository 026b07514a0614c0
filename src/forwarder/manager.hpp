#pragma once

#include <asio.hpp>
#include <chrono>
#include <string>
#include <unordered_map>

#include "forwarder/engine_lock.hpp"
#include "forwarder/manager_command.hpp"
#include "forwarder/rule_start.hpp"
#include "forwarder/runtime_map.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kavlion::forwarder {

// The period of the manager's publish tick.
inline constexpr std::chrono::milliseconds PUBLISH_INTERVAL{100};

using RuntimeSender = runtime::LatestChannel<RuntimeMap>::Sender;
using RuntimeReceiver = runtime::LatestChannel<RuntimeMap>::Receiver;
using RuleStates = std::unordered_map<model::RuleId, RuleState>;
using LastErrors = std::unordered_map<model::RuleId, std::string>;

// Starts the forwarding manager as a task of `rt` and returns its handle at once.
// The manager owns every running rule, executes the commands of `commands` one
// at a time in arrival order, and publishes the rules' states on `published`
// after every command (but Shutdown) and every PUBLISH_INTERVAL. It ends on
// Shutdown or once every command sender is gone. `engine_mutex_name` is the
// system-wide name it holds while any rule runs.
runtime::TaskHandle<void> spawn_manager(
    runtime::Runtime& rt, CommandReceiver commands, RuntimeSender published,
    std::string engine_mutex_name = std::string(ENGINE_MUTEX_NAME));

// The manager task itself; its rules' tasks are started on `rt`.
asio::awaitable<void> run_manager(runtime::Runtime& rt, CommandReceiver commands,
                                  RuntimeSender published, std::string engine_mutex_name);

// Builds the map of every running or known rule, with the running rules' current
// counters, and offers it to the channel (dropped when no receiver exists).
void publish_runtime(const RunningMap& running_map, const RuleStates& states,
                     const LastErrors& last_errors, const RuntimeSender& published);

}  // namespace kavlion::forwarder
