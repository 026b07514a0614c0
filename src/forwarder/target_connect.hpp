#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio.hpp>

#include "runtime/runtime.hpp"

namespace kavlion::forwarder {

// Connects to a rule's target text. A socket-address literal ("a.b.c.d:port",
// "[v6]:port") is used as it stands; any other text is split at its last ":" into
// host and port, the host is resolved afresh on the blocking pool, and every
// address is tried in the resolver's order. The error is the text the warn line
// shows: the last attempt's error when every address failed. Stops at once,
// without trying further addresses, when the wait is cancelled; there is no time
// limit of its own.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_target(
    runtime::Runtime& rt, const std::string& target);

// Tries the addresses in their order until one connection succeeds; the last
// attempt's error otherwise ("could not resolve to any address" for none). The
// connected socket is in non-blocking mode.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_first(
    const std::vector<asio::ip::tcp::endpoint>& endpoints);

}  // namespace kavlion::forwarder
