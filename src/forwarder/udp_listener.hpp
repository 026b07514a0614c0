#pragma once

#include <chrono>
#include <cstddef>

#include <asio.hpp>

#include "forwarder/rule_stats.hpp"
#include "forwarder/udp_binding.hpp"
#include "forwarder/udp_session.hpp"
#include "forwarder/udp_session_map.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::forwarder {

// The body of a rule's UDP listener task: receives every datagram on the binding's
// socket and sends it on through the session of its client, creating the session
// (and its task on `rt`) with the client's first datagram. Returns once `cancel` is
// cancelled and every session task has ended. `max_sessions`, `idle` and
// `start_fault` exist for tests; production passes the defaults.
asio::awaitable<void> run_udp_listener(runtime::Runtime& rt, UdpBinding binding,
                                       runtime::CancellationToken cancel, SharedStats stats,
                                       std::size_t max_sessions = MAX_UDP_SESSIONS,
                                       std::chrono::steady_clock::duration idle = UDP_IDLE_TIMEOUT,
                                       SessionStartFault start_fault = nullptr);

}  // namespace kavlion::forwarder
