#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlion::model {

// An IPv4 address and port, as a rule listens on it.
struct SocketAddressV4 {
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;

    // Dotted decimal without leading zeros, ":" and the port: "127.0.0.1:8080".
    std::string to_string() const;
    std::uint32_t ip_host_order() const {
        return std::uint32_t{ip[0]} << 24 | std::uint32_t{ip[1]} << 16 |
               std::uint32_t{ip[2]} << 8 | ip[3];
    }
    friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

// Four numbers 0-255 of at most three digits with no leading zero before another
// digit, ":" and a decimal port 0-65535 (leading zeros allowed); nothing else.
std::optional<SocketAddressV4> parse_socket_address_v4(std::string_view text);

// "[addr]:port" or "[addr%zone]:port" with a numeric zone; only its port matters
// to callers, so that is all it keeps.
std::optional<std::uint16_t> parse_socket_address_v6_port(std::string_view text);

// An optional "+", then one or more ASCII digits, value at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace kavlion::model
