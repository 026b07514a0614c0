/*
 * Turns endpoints and error codes into display text and parses target literals: IPv4 is tried
 * first, then a bracketed IPv6 form, and anything else gives nullopt so the caller resolves it as
 * a host name.
 */
#include "forwarder/net_text.hpp"

#include <fmt/format.h>

#include "model/socket_address.hpp"
#include "platform/os_error.hpp"

namespace kavlion::forwarder {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // Brackets keep the port's colon apart from the colons of an IPv6 address.
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string io_error_text(const std::error_code& error) {
    if (error.category() == asio::error::get_system_category()) {
        return platform::os_error_text(error.value());
    }
    return error.message();
}

std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_target_literal(
    std::string_view text) {
    if (const auto v4 = model::parse_socket_address_v4(text)) {
        return std::pair{asio::ip::address(asio::ip::address_v4(v4->ip_host_order())), v4->port};
    }
    if (!text.starts_with('[')) return std::nullopt;
    // The last "]:" splits the text, so "[::1]:80" gives address "::1" and port 80.
    const auto close = text.rfind("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto port = model::parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::error_code ec;
    const auto v6 = asio::ip::make_address_v6(text.substr(1, close - 1), ec);
    if (ec) return std::nullopt;
    return std::pair{asio::ip::address(v6), *port};
}

}  // namespace kavlion::forwarder
