#pragma once

#include <chrono>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "core/error_chain.hpp"
#include "forwarder/rule_stats.hpp"
#include "model/rule.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::forwarder {

inline constexpr std::chrono::seconds TASK_STOP_TIMEOUT{3};

// The manager's handle of one running rule: its listener tasks (TCP first), the
// token every task of the rule holds, and the rule's counters.
struct RunningRule {
    std::vector<runtime::TaskHandle<void>> tasks;
    runtime::CancellationToken cancel;
    SharedStats stats;

    // Cancels the rule, then waits for each listener task up to `per_task` and
    // aborts one that has not ended by then. Never fails.
    asio::awaitable<void> stop(std::chrono::steady_clock::duration per_task = TASK_STOP_TIMEOUT) &&;
};

using RunningMap = std::unordered_map<model::RuleId, RunningRule>;

// Binds the rule's sockets and starts its listener tasks on `rt`; binds
// everything before it starts anything.
asio::awaitable<core::Result<RunningRule>> start_rule(runtime::Runtime& rt, const model::Rule& rule);

// Stops every rule of the map, one after another, and leaves it empty.
asio::awaitable<void> stop_all_rules(RunningMap& running_map);

// "TCP bind {listen} failed" over the bind error.
core::ErrorChain tcp_bind_context(core::ErrorChain error, const model::SocketAddressV4& listen);

}  // namespace kavlion::forwarder
