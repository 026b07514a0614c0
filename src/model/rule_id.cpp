/*
 * Parses, generates and prints RuleId values. parse picks a layout by the text's length alone,
 * checks any braces or urn prefix, and passes the 32 or 36 digit characters to parse_digits, which
 * fills the 16 bytes two hex digits at a time; to_string writes the same bytes back in the
 * hyphenated lower-case layout.
 */
#include "model/rule_id.hpp"

#include <fmt/format.h>

#include "model/ascii_digits.hpp"
#include "platform/random.hpp"

namespace kavlion::model {

namespace {

// Printable ASCII is quoted in backticks; any other byte, including each byte of a multi-byte
// UTF-8 character, is shown as its hex value.
std::string describe_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("`{}`", c);
    return fmt::format("byte 0x{:02x}", byte);
}

// Reads 32 hexadecimal digits, with hyphens exactly after digits 8, 12, 16 and 20
// when `hyphenated`. `offset` shifts the reported positions past a prefix.
std::expected<RuleId, std::string> parse_digits(std::string_view text, bool hyphenated,
                                                std::size_t offset) {
    RuleId::Bytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_here) {
            if (c != '-') {
                // Positions count from 1 in the whole text: in the braced form, a bad separator at
                // index 8 of the inner text is reported at 10.
                return std::unexpected(fmt::format(
                    "invalid group separator: expected `-`, found {} at {}", describe_char(c),
                    i + offset + 1));
            }
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) {
            return std::unexpected(fmt::format(
                "invalid character: expected a hexadecimal digit, found {} at {}",
                describe_char(c), i + offset + 1));
        }
        // Each pair of digits forms one byte, the first digit as the high nibble: for "a7",
        // bytes[0] becomes 0x0a and then 0xa7. The length checks in parse leave exactly 32 digits,
        // so digit/2 stays below 16.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | v);
        ++digit;
    }
    return RuleId(bytes);
}

}  // namespace

core::Result<RuleId> RuleId::generate() {
    Bytes bytes{};
    if (auto filled = platform::fill_secure_random(std::as_writable_bytes(std::span(bytes)));
        !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the marks of a
    // random version-4 UUID; the other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return RuleId(bytes);
}

std::expected<RuleId, std::string> RuleId::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    switch (text.size()) {
        case 32:
            return parse_digits(text, false, 0);
        case 36:
            return parse_digits(text, true, 0);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                return std::unexpected(std::string(
                    "invalid format: a 38-character UUID must be enclosed in braces"));
            }
            return parse_digits(text.substr(1, 36), true, 1);
        case 45:
            if (text.substr(0, urn.size()) != urn) {
                return std::unexpected(std::string(
                    "invalid format: a 45-character UUID must start with `urn:uuid:`"));
            }
            return parse_digits(text.substr(urn.size()), true, urn.size());
        default:
            return std::unexpected(fmt::format(
                "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
    }
}

std::string RuleId::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0x0F];
    }
    return out;
}

}  // namespace kavlion::model
