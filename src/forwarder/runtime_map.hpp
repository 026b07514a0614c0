#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "model/rule_id.hpp"

namespace kavlion::forwarder {

// A rule's state as the manager keeps and publishes it.
struct RuleState {
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    // Only inside a Restart; a published map never shows it.
    struct Restarting {
        friend bool operator==(const Restarting&, const Restarting&) = default;
    };
    struct Failed {
        std::string error;  // the whole error chain, contexts first
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    using Value = std::variant<Stopped, Running, Restarting, Failed>;

    RuleState() = default;  // Stopped
    template <typename S>
    requires std::constructible_from<Value, S&&> RuleState(S&& state)
        : value(std::forward<S>(state)) {}

    template <typename S>
    bool is() const {
        return std::holds_alternative<S>(value);
    }
    // The failure text of a Failed state, else nullptr.
    const std::string* failure() const {
        const auto* failed = std::get_if<Failed>(&value);
        return failed ? &failed->error : nullptr;
    }

    friend bool operator==(const RuleState&, const RuleState&) = default;

    Value value;
};

// A plain copy of a rule's counters, with its last failure text.
struct RuleStatsSnapshot {
    std::uint32_t active_conns = 0;
    std::uint64_t total_conns = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::optional<std::string> last_error;

    friend bool operator==(const RuleStatsSnapshot&, const RuleStatsSnapshot&) = default;
};

// One published entry.
struct RuleRuntime {
    RuleState state;
    RuleStatsSnapshot stats;

    friend bool operator==(const RuleRuntime&, const RuleRuntime&) = default;
};

// What the manager publishes. An id it does not hold is not running.
using RuntimeMap = std::unordered_map<model::RuleId, RuleRuntime>;

}  // namespace kavlion::forwarder
