#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "runtime/park.hpp"

namespace kavlion::runtime {

// Cancelled once, never reset. Copies share one state. Waiters wake together, and
// callbacks let a hot loop have its sockets closed instead of racing every read
// against the token.
class CancellationToken {
    struct State;

public:
    // Unregisters its callback when destroyed; the callback never runs afterwards
    // unless it is already running on another thread.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept {
            reset();
            state_ = std::move(other.state_);
            shard_ = other.shard_;
            id_ = other.id_;
            return *this;
        }
        ~Registration() { reset(); }
        void reset();

    private:
        friend class CancellationToken;
        Registration(std::shared_ptr<State> state, std::size_t shard, std::uint64_t id)
            : state_(std::move(state)), shard_(shard), id_(id) {}
        std::shared_ptr<State> state_;
        std::size_t shard_ = 0;
        std::uint64_t id_ = 0;
    };

    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel();
    bool is_cancelled() const;

    // Waits until the token is cancelled; completes at once when it already is.
    // Supports per-operation cancellation, so it can take part in a race.
    asio::awaitable<void> cancelled() const;

    // Runs `fn` once when the token is cancelled (at once, on this thread, when it
    // already is). `fn` runs on the cancelling thread: keep it short and post any
    // socket work to the socket's strand.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

private:
    // Callbacks are registered and unregistered by every connection of a rule, on
    // every worker thread at once: each thread keeps to a shard of its own, so
    // that they do not queue for one lock.
    static constexpr std::size_t SHARDS = 16;
    struct Shard {
        std::mutex mutex;
        bool cancelled = false;
        std::map<std::uint64_t, std::function<void()>> callbacks;
        std::uint64_t next_id = 1;
    };
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        detail::WaiterList waiters;
        std::array<Shard, SHARDS> shards;
        bool ready_locked() const { return cancelled; }
    };
    std::shared_ptr<State> state_;
};

}  // namespace kavlion::runtime
