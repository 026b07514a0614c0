#pragma once

#include <string>

#include <asio.hpp>

namespace kavlion::forwarder {

// "a.b.c.d:port".
std::string udp_endpoint_text(const asio::ip::udp::endpoint& endpoint);

// The socket's local address in optional-value form, Some(127.0.0.1:5353), or None
// when it cannot be read.
std::string udp_local_text(const asio::ip::udp::socket& socket);

}  // namespace kavlion::forwarder
