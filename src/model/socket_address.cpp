/*
 * Parses a rule's address texts: a dotted IPv4 address with port, a bracketed IPv6 address with an
 * optional numeric zone and port, and a bare port. All three run over a private Cursor holding the
 * text and a position. A reader that fails leaves the position where it found it, so a caller can
 * try one form and then another at the same spot. Both socket-address parsers also require the
 * cursor to reach the end, so any trailing text fails the whole parse.
 */
#include "model/socket_address.hpp"

#include <fmt/format.h>

#include "model/ascii_digits.hpp"

namespace kavlion::model {

namespace {

// A small cursor that never reads past the end; each reader consumes only on success.
struct Cursor {
    std::string_view text;
    // Index of the next unread character; it stays within 0..text.size(), and done() means the
    // whole text was consumed.
    std::size_t pos = 0;

    bool done() const { return pos == text.size(); }
    bool eat(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool peek_is(char c) const { return pos < text.size() && text[pos] == c; }

    // Decimal number with a bounded digit count; `zero_prefix` allows "007".
    std::optional<std::uint32_t> decimal(std::size_t max_digits, bool zero_prefix,
                                         std::uint32_t max_value) {
        const std::size_t start = pos;
        std::uint64_t value = 0;
        std::size_t n = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            // Without zero_prefix, a leading '0' ends the number after one digit, and the check
            // below rejects it when a digit follows, so '0' passes and '07' fails.
            if (!zero_prefix && n == 1 && text[start] == '0') break;
            // A max_digits of 0 means no bound. ipv4 passes 3, so in '1.2.3.1234' the last part
            // stops after '123' and the leftover '4' fails the caller's next step.
            if (max_digits != 0 && n == max_digits) break;
            value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
            // Checked after every digit in 64 bits, so the sum cannot wrap; for a port, '65536'
            // fails here and the position returns to the start.
            if (value > max_value) {
                pos = start;
                return std::nullopt;
            }
            ++pos, ++n;
        }
        if (n == 0) {
            pos = start;
            return std::nullopt;
        }
        if (!zero_prefix && n == 1 && text[start] == '0' && pos < text.size() &&
            is_digit(text[pos])) {
            pos = start;
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    std::optional<std::array<std::uint8_t, 4>> ipv4() {
        const std::size_t start = pos;
        std::array<std::uint8_t, 4> out{};
        for (int i = 0; i < 4; ++i) {
            if (i > 0 && !eat('.')) {
                pos = start;
                return std::nullopt;
            }
            auto part = decimal(3, false, 255);
            if (!part) {
                pos = start;
                return std::nullopt;
            }
            out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*part);
        }
        return out;
    }

    std::optional<std::uint16_t> hex_group() {
        std::uint32_t value = 0;
        std::size_t n = 0;
        // Reads at most four hex digits; in '12345' the '5' is left unread, and the address then
        // fails on it.
        while (n < 4 && pos < text.size() && hex_value(text[pos]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(text[pos]));
            ++pos, ++n;
        }
        if (n == 0) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

    // Up to `limit` groups separated by ":"; the last two may be an IPv4 address,
    // which ends the groups and sets `ended_by_ipv4`.
    std::size_t groups(std::size_t limit, bool& ended_by_ipv4) {
        std::size_t count = 0;
        ended_by_ipv4 = false;
        while (count < limit) {
            const std::size_t before = pos;
            if (count > 0 && !eat(':')) break;
            if (limit - count >= 2) {
                const std::size_t at = pos;
                if (ipv4()) {
                    ended_by_ipv4 = true;
                    return count + 2;
                }
                pos = at;
            }
            if (!hex_group()) {
                // Rewinding past the ':' just eaten leaves it for ipv6 to read as the start of
                // '::'; in '1::2' the head stops after '1'.
                pos = before;
                break;
            }
            ++count;
        }
        return count;
    }

    bool ipv6() {
        const std::size_t start = pos;
        bool head_ipv4 = false;
        const std::size_t head = groups(8, head_ipv4);
        if (head == 8) return true;
        // An IPv4 part can only end the address, never stand before "::".
        if (head_ipv4 || !eat(':') || !eat(':')) {
            pos = start;
            return false;
        }
        // "::" stands for at least one zero group.
        bool tail_ipv4 = false;
        // The tail may be empty, as in '1::' or '::', and holds at most 7 - head groups, so with
        // the zero group of '::' the total stays at eight.
        groups(7 - head, tail_ipv4);
        return true;
    }
};

}  // namespace

std::string SocketAddressV4::to_string() const {
    return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::optional<SocketAddressV4> parse_socket_address_v4(std::string_view text) {
    Cursor c{text};
    auto ip = c.ipv4();
    if (!ip || !c.eat(':')) return std::nullopt;
    auto port = c.decimal(0, true, 65535);
    if (!port || !c.done()) return std::nullopt;
    return SocketAddressV4{*ip, static_cast<std::uint16_t>(*port)};
}

std::optional<std::uint16_t> parse_socket_address_v6_port(std::string_view text) {
    Cursor c{text};
    if (!c.eat('[') || !c.ipv6()) return std::nullopt;
    // The zone is optional, but a '%' must be followed by a decimal zone of at most 0xFFFFFFFF.
    if (c.eat('%') && !c.decimal(0, true, 0xFFFFFFFFu)) return std::nullopt;
    if (!c.eat(']') || !c.eat(':')) return std::nullopt;
    auto port = c.decimal(0, true, 65535);
    if (!port || !c.done()) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // One leading '+' is dropped, so '+' alone becomes empty and fails. Leading zeros and 0 itself
    // pass: '+080' gives 80.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char ch : text) {
        if (!is_digit(ch)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace kavlion::model
