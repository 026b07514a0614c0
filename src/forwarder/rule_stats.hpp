#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kavlion::forwarder {

// Live counters of one running rule, shared by every task of the rule. Each update
// is one relaxed atomic operation; readers load the four counters one by one.
struct RuleStats {
    std::atomic<std::uint32_t> active_conns{0};
    std::atomic<std::uint64_t> total_conns{0};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
};

using SharedStats = std::shared_ptr<RuleStats>;

}  // namespace kavlion::forwarder
