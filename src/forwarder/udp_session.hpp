#pragma once

#include <chrono>
#include <unordered_map>
#include <utility>

#include <asio.hpp>

#include "forwarder/rule_stats.hpp"
#include "forwarder/udp_activity.hpp"
#include "forwarder/udp_session_map.hpp"
#include "runtime/cancellation_token.hpp"

namespace kavlion::forwarder {

// Gives back the session's place in active_conns however its task ends once it has
// started: normally, by unwinding, or when it is aborted or dropped.
class SessionGuard {
  public:
    explicit SessionGuard(SharedStats stats) : stats_(std::move(stats)) {}
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard() { stats_->active_conns.fetch_sub(1, std::memory_order_relaxed); }

  private:
    SharedStats stats_;
};

// For tests: called by a session task before anything of its own is allocated;
// one that throws stands for an allocation that fails. Production passes none.
using SessionStartFault = void (*)();

// The body of one client's session task: relays the target's replies from
// `upstream` to `client` through the listener's `socket` until the rule's token is
// cancelled, the upstream socket fails, the activity channel closes, or `idle`
// passes without a datagram of the client or a reply of the target. Removes its own
// map entry however it ends once it has started (an exception, an abort included),
// so that the client's next datagram finds no entry without a task.
asio::awaitable<void> run_udp_session(
    SharedSessionMap map, SharedUdpSocket socket, runtime::CancellationToken cancel,
    SharedStats stats, SharedUdpSocket upstream, ActivityChannel::Receiver activity_rx,
    DatagramCount datagram_count, std::chrono::steady_clock::duration idle,
    asio::ip::udp::endpoint client, SessionStartFault start_fault = nullptr);

// Removes the client's entry, taking the map's lock, when it still belongs to the
// session whose counter is `own` (the same object, not an equal value): a newer
// session of the same client keeps its entry.
void remove_session_if_own(SessionMap& map, const asio::ip::udp::endpoint& client,
                           const DatagramCount& own);

// The same, for a caller that already holds the map's lock.
void remove_session_if_own_locked(std::unordered_map<asio::ip::udp::endpoint, UdpSession>& sessions,
                                  const asio::ip::udp::endpoint& client, const DatagramCount& own);

}  // namespace kavlion::forwarder
