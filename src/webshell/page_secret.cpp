/*
 * Makes the random page secret as hexadecimal text, and compares a given secret to it.
 */
#include "webshell/page_secret.hpp"

#include <array>
#include <cstddef>

#include "platform/random.hpp"

namespace kavlion::webshell {

core::Result<std::string> make_page_secret() {
    std::array<std::byte, 32> bytes{};
    if (auto filled = platform::fill_secure_random(bytes); !filled) {
        return std::unexpected(std::move(filled.error()).context("生成页面密钥失败"));
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string secret;
    secret.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
        secret.push_back(digits[v >> 4]);
        secret.push_back(digits[v & 0xF]);
    }
    return secret;
}

bool same_secret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // ORing every XOR keeps any mismatch in diff without branching on it.
        diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return diff == 0;
}

}  // namespace kavlion::webshell
