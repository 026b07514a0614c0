#pragma once

// What a rule's UDP listener shares with its session tasks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio.hpp>

#include "forwarder/udp_activity.hpp"

namespace kavlion::forwarder {

// A datagram of a client without a session is refused while the listener holds
// this many sessions.
inline constexpr std::size_t MAX_UDP_SESSIONS = 4096;
// A session ends after this long without a datagram of its client or a reply.
inline constexpr std::chrono::seconds UDP_IDLE_TIMEOUT{60};
// The listener's receive buffer and each session's reply buffer.
inline constexpr std::size_t UDP_BUFFER_SIZE = 65535;

using SharedUdpSocket = std::shared_ptr<asio::ip::udp::socket>;

// The datagrams the listener routed to one session. The object itself, not its
// value, is the session's identity in the map.
using DatagramCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// One client's entry in the map.
struct UdpSession {
    SharedUdpSocket upstream;  // bound on 0.0.0.0:0, connected to the target
    ActivityChannel::Sender activity_tx;
    DatagramCount datagram_count;
    asio::io_context* worker;  // where the session's task and socket live
};

// The listener's sessions by client address (address and port). The mutex is held
// by the listener for one datagram, from the lookup to the counting, and by a
// session only to decide that it is idle or to remove its own entry; never across
// a wait.
struct SessionMap {
    std::mutex mutex;
    std::unordered_map<asio::ip::udp::endpoint, UdpSession> sessions;
};

using SharedSessionMap = std::shared_ptr<SessionMap>;

}  // namespace kavlion::forwarder
