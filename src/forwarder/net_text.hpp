#pragma once

#include <string>
#include <system_error>

#include <asio.hpp>

namespace kavlion::forwarder {

// "a.b.c.d:port", or "[v6]:port" for an IPv6 address.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// An operating-system error as the system's message and " (os error N)"; any other
// error (end of stream, a resolver's own code) as its category's message.
std::string io_error_text(const std::error_code& error);

}  // namespace kavlion::forwarder
