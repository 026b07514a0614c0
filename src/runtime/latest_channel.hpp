#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <asio.hpp>

#include "runtime/park.hpp"

namespace kavlion::runtime {

// Holds the latest published value. Publishing replaces the whole value and bumps
// a version; readers copy the pointer and so always see whole values; waiters
// wake on every publish. Receivers see the channel closed once the sender is gone.
template <typename T>
class LatestChannel {
    struct State {
        std::shared_mutex value_mutex;  // readers copy the pointer, the sender swaps it
        std::shared_ptr<const T> value;
        std::mutex mutex;  // version, liveness and waiters
        std::uint64_t version = 0;
        bool sender_alive = true;
        std::size_t receivers = 0;
        detail::WaiterList waiters;
    };

    // The parking view of one receiver: ready when the version moved past the one
    // it has seen. Each waiting receiver gets its own view.
    struct View {
        std::shared_ptr<State> state;
        std::uint64_t seen;
        std::mutex& mutex;
        detail::WaiterList& waiters;
        bool ready_locked() const { return state->version != seen || !state->sender_alive; }
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() {
            if (!state_) return;
            detail::Waiters waiters;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_alive = false;
                waiters = state_->waiters.take_all();
            }
            detail::wake_all(std::move(waiters));
        }

        // Replaces the value and wakes every waiting receiver. When no receiver
        // exists the value is dropped and false returned.
        bool send(T value) const {
            auto next = std::make_shared<const T>(std::move(value));
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receivers == 0) return false;
            }
            {
                std::unique_lock write(state_->value_mutex);
                state_->value.swap(next);
            }
            detail::Waiters waiters;
            {
                std::lock_guard lock(state_->mutex);
                ++state_->version;
                waiters = state_->waiters.take_all();
            }
            detail::wake_all(std::move(waiters));
            return true;  // `next` now holds the old value and drops it outside the locks
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(state_->mutex);
            return state_->receivers;
        }

    private:
        friend class LatestChannel;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) { add_ref(); }
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
        Receiver& operator=(Receiver other) noexcept {
            std::swap(state_, other.state_);
            std::swap(seen_, other.seen_);
            return *this;
        }
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }

        // The latest value; marks it as seen.
        std::shared_ptr<const T> borrow_and_mark() {
            {
                std::lock_guard lock(state_->mutex);
                seen_ = state_->version;
            }
            return borrow();
        }
        std::shared_ptr<const T> borrow() const {
            std::shared_lock read(state_->value_mutex);
            return state_->value;
        }

        bool closed() const {
            std::lock_guard lock(state_->mutex);
            return !state_->sender_alive;
        }

        // Waits for a value newer than the last one seen through this receiver.
        // False when the sender is gone (and nothing newer came).
        asio::awaitable<bool> changed() {
            while (true) {
                {
                    std::lock_guard lock(state_->mutex);
                    if (state_->version != seen_) {
                        seen_ = state_->version;
                        co_return true;
                    }
                    if (!state_->sender_alive) co_return false;
                }
                // Built outside the co_await: GCC 12 mishandles non-trivial
                // temporaries in an awaited expression.
                auto view = std::make_shared<View>(View{state_, seen_, state_->mutex, state_->waiters});
                co_await detail::park(view);
            }
        }

    private:
        friend class LatestChannel;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) { add_ref(); }
        void add_ref() {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto state = std::make_shared<State>();
        state->value = std::make_shared<const T>(std::move(initial));
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kavlion::runtime
