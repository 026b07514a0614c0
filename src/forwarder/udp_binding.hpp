#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/error_chain.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "forwarder/udp_session_map.hpp"
#include "model/socket_address.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::forwarder {

// A rule's bound UDP socket and its target, resolved once at the start.
struct UdpBinding {
    // Shared by the listener (receiving) and its sessions (sending the replies).
    SharedUdpSocket socket;
    asio::ip::udp::endpoint target_addr;  // always IPv4
    // Where the system can share a port: sockets on the same port, one on each other
    // worker, so that every worker receives a share of the clients.
    std::vector<SharedUdpSocket> copies = {};
};

// Binds the rule's UDP socket on `listen` (alone, so that a port somebody holds is
// refused), has the other workers' copies join the port at once, before a target's
// lookup could leave the first socket receiving alone for long, and resolves the
// trimmed `target` to its first IPv4 address; the lookup of a name runs on the
// blocking pool and gets
// `resolve_timeout` (the whole set-up time of a TCP connection; a parameter for
// tests), so that a hanging resolver cannot hold the manager. On failure the socket
// is closed again before the error is returned. Logs nothing.
asio::awaitable<core::Result<UdpBinding>> bind_udp_rule(
    runtime::Runtime& rt, const model::SocketAddressV4& listen, const std::string& target,
    std::chrono::steady_clock::duration resolve_timeout = CONNECT_TIMEOUT);

}  // namespace kavlion::forwarder
