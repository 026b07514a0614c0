/*
 * Formats UDP endpoints as address:port text.
 */
#include "forwarder/udp_text.hpp"

#include <fmt/format.h>

namespace kavlion::forwarder {

std::string udp_endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string udp_local_text(const asio::ip::udp::socket& socket) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    // An unreadable local endpoint gives None instead of throwing.
    if (ec) return "None";
    return fmt::format("Some({})", udp_endpoint_text(local));
}

}  // namespace kavlion::forwarder
