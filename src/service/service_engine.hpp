#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "core/error_chain.hpp"
#include "forwarder/manager.hpp"
#include "model/rule.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "service/service_status.hpp"

// The service's forwarding engine: started as one set of enabled rules that must all run,
// stopped with a bounded wait for its manager.

namespace kavlion::service {

// The longest wait for every enabled rule to run.
inline constexpr std::chrono::milliseconds RULES_START_TIMEOUT{30'000};
// The period of the progress reports while the rules start.
inline constexpr std::chrono::milliseconds START_PROGRESS_INTERVAL{1'000};
// The wait hint of each progress report.
inline constexpr std::uint64_t START_PROGRESS_WAIT_HINT_SECONDS = 30;
// The wait for the manager task after Shutdown.
inline constexpr std::chrono::milliseconds MANAGER_EXIT_TIMEOUT{5'000};

// Creates the forwarding manager on the runtime from its channels.
using ManagerSpawner = std::function<runtime::TaskHandle<void>(
    runtime::Runtime&, forwarder::CommandReceiver, forwarder::RuntimeSender)>;

// The engine's time limits, and how its manager is made; tests shorten the limits and put a
// stand-in manager in place.
struct ServiceEngineOptions {
    std::chrono::milliseconds rules_start_timeout = RULES_START_TIMEOUT;
    std::chrono::milliseconds start_progress_interval = START_PROGRESS_INTERVAL;
    std::chrono::milliseconds manager_exit_timeout = MANAGER_EXIT_TIMEOUT;
    ManagerSpawner spawn_manager;  // empty: the forwarding manager itself
};

// What a successful start hands to the service host until the stop.
struct ServiceEngine {
    forwarder::CommandSender commands;
    runtime::TaskHandle<void> manager;
};

// The rules whose enabled flag is set, in their order.
std::vector<model::Rule> retain_enabled_rules(std::vector<model::Rule> rules);

// The three sources the start waits on, and what they have left for the next wait.
enum class StartEvent { MapChanged, MapClosed, Tick, Deadline };

struct StartWait {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point next_tick;
    std::chrono::milliseconds interval;
    std::shared_ptr<const forwarder::RuntimeMap> seen;  // the map looked at last
    std::minstd_rand random;
};

// Waits for the first of: a map newer than `wait.seen` (or the channel closed), the next
// tick, the deadline. Sources ready at once are looked at from a branch chosen at random;
// the ones not served stay as they are for the next wait.
asio::awaitable<StartEvent> service_start_select(StartWait& wait,
                                                 forwarder::RuntimeReceiver& published);

// Creates the manager on `rt`, starts every enabled rule and waits until all of them run,
// renewing the START_PENDING report once per interval. On any failure the manager is
// stopped again and nothing of the engine remains.
asio::awaitable<core::Result<ServiceEngine>> start_service_rules(
    runtime::Runtime& rt, std::vector<model::Rule> rules, StatusReporter& status,
    const ServiceEngineOptions& options);

// Runs start_service_rules to completion from the calling thread (not a worker of `rt`).
core::Result<ServiceEngine> block_on_service_start(runtime::Runtime& rt,
                                                   std::vector<model::Rule> rules,
                                                   StatusReporter& status,
                                                   const ServiceEngineOptions& options);

// Sends Shutdown and waits for the manager task, at most `exit_timeout`; a manager that
// overruns it is aborted and awaited.
asio::awaitable<core::Result<void>> stop_forwarder_manager(
    const forwarder::CommandSender& commands, const runtime::TaskHandle<void>& manager,
    std::chrono::milliseconds exit_timeout = MANAGER_EXIT_TIMEOUT);

// Runs a task to completion on the calling thread, which drives it through an io_context of
// its own; what the task spawns on a runtime runs there. Rethrows the task's exception.
template <typename T>
T run_on_this_thread(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    // The result travels through a reference: the task's value need not be default
    // constructible, as co_spawn's completion would require.
    auto run = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        T value = co_await std::move(inner);
        out.emplace(std::move(value));
    };
    asio::co_spawn(io, run(std::move(task), result), [&error](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace kavlion::service
