#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"

namespace kavlion::model {

// A rule's identity: a 128-bit UUID held as its 16 bytes in text order.
class RuleId {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr RuleId() = default;
    constexpr explicit RuleId(const Bytes& bytes) : bytes_(bytes) {}

    // A random version-4 id from the system's cryptographic source.
    static core::Result<RuleId> generate();

    // Accepts the hyphenated form, the 32 bare digits, the hyphenated form in
    // braces and behind "urn:uuid:", digits in either case. The error is the
    // parser's description of the fault.
    static std::expected<RuleId, std::string> parse(std::string_view text);

    // 36 lower-case characters in the groups 8-4-4-4-12.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }
    friend bool operator==(const RuleId&, const RuleId&) = default;
    friend auto operator<=>(const RuleId&, const RuleId&) = default;

private:
    Bytes bytes_{};
};

}  // namespace kavlion::model

template <>
struct std::hash<kavlion::model::RuleId> {
    std::size_t operator()(const kavlion::model::RuleId& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
