#pragma once

#include <atomic>
#include <utility>

#include "forwarder/rule_stats.hpp"

namespace kavlion::forwarder {

// Gives back the connection's place in active_conns however its task ends: normally,
// after an error, on cancellation, by abortion, or when the runtime drops it.
class ConnectionGuard {
public:
    explicit ConnectionGuard(SharedStats stats) : stats_(std::move(stats)) {}
    ConnectionGuard(ConnectionGuard&& other) noexcept = default;
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard() {
        if (stats_) stats_->active_conns.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    SharedStats stats_;
};

}  // namespace kavlion::forwarder
