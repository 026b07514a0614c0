#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio.hpp>

#include "forwarder/rule_stats.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::forwarder {

// A new connection is admitted while the rule's active_conns was below this before it.
inline constexpr std::uint32_t MAX_TCP_CONNECTIONS = 1024;
// The whole set-up towards the target: name resolution and every connection attempt.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

// The body of a rule's TCP listener task: accepts until `cancel` is cancelled and
// starts one connection task per admitted client. `max_connections` and
// `connect_timeout` exist for tests; production passes the defaults.
asio::awaitable<void> run_tcp_listener(
    runtime::Runtime& rt, asio::ip::tcp::acceptor listener, std::string target,
    runtime::CancellationToken cancel, SharedStats stats,
    std::uint32_t max_connections = MAX_TCP_CONNECTIONS,
    std::chrono::steady_clock::duration connect_timeout = CONNECT_TIMEOUT);

// The body of one connection task: connects to `target`, relays both directions
// until both are done, the copy fails, or `cancel` is cancelled.
asio::awaitable<void> relay_tcp_connection(
    runtime::Runtime& rt, asio::ip::tcp::socket client, std::string target,
    runtime::CancellationToken cancel, SharedStats stats,
    std::chrono::steady_clock::duration connect_timeout = CONNECT_TIMEOUT);

}  // namespace kavlion::forwarder
