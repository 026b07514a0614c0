#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

#include <asio.hpp>

namespace kavlion::forwarder {

// "a.b.c.d:port", or "[v6]:port" for an IPv6 address.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// An operating-system error as the system's message and " (os error N)"; any other
// error (end of stream, a resolver's own code) as its category's message.
std::string io_error_text(const std::error_code& error);

// A target written as a socket-address literal ("a.b.c.d:port" or "[v6]:port"):
// its address and port, or nullopt when it is a host name to resolve.
std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_target_literal(
    std::string_view text);

// The same literal as an endpoint of `Protocol` (asio::ip::tcp or asio::ip::udp).
template <typename Protocol>
std::optional<typename Protocol::endpoint> parse_target_endpoint(std::string_view text) {
    const auto literal = parse_target_literal(text);
    if (!literal) return std::nullopt;
    return typename Protocol::endpoint(literal->first, literal->second);
}

}  // namespace kavlion::forwarder
