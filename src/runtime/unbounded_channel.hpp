#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/park.hpp"

namespace kavlion::runtime {

// A multi-producer, single-consumer FIFO without a bound. Sending never blocks;
// it fails once the receiver is gone. The receiver sees the channel closed when
// every sender is gone and the queue has been drained.
template <typename T>
class UnboundedChannel {
    struct State {
        std::mutex mutex;
        std::deque<T> queue;
        detail::WaiterList waiters;
        std::size_t senders = 0;
        bool receiver_alive = true;
        bool ready_locked() const { return !queue.empty() || senders == 0; }
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { add_ref(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { release(); }

        // False when the receiver is gone: the value is dropped.
        bool send(T value) const {
            std::shared_ptr<detail::Parked> waiter;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->queue.push_back(std::move(value));
                waiter = state_->waiters.pop();
            }
            if (waiter) waiter->complete({});
            return true;
        }

    private:
        friend class UnboundedChannel;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add_ref(); }
        void add_ref() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void release() {
            if (!state_) return;
            detail::Waiters waiters;
            {
                std::lock_guard lock(state_->mutex);
                if (--state_->senders == 0) waiters = state_->waiters.take_all();
            }
            detail::wake_all(std::move(waiters));
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }

        std::optional<T> try_receive() {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

        // True when a value is waiting or the channel is closed; never consumes.
        bool ready() const {
            std::lock_guard lock(state_->mutex);
            return state_->ready_locked();
        }

        // The next value, or nullopt once every sender is gone and nothing is left.
        asio::awaitable<std::optional<T>> receive() {
            while (true) {
                if (auto v = try_receive()) co_return v;
                if (closed()) co_return std::nullopt;
                co_await detail::park(state_);
            }
        }

        // Waits until a value is waiting, the channel is closed, or the deadline
        // passes; returns whether it became ready. Consumes nothing, so losing
        // to the deadline loses no value.
        asio::awaitable<bool> wait_ready_until(std::chrono::steady_clock::time_point deadline) {
            using namespace asio::experimental::awaitable_operators;
            if (ready()) co_return true;
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
            auto wait_timer = [&]() -> asio::awaitable<void> {
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            };
            auto wait_park = [this]() -> asio::awaitable<std::error_code> {
                co_return co_await detail::park(state_);
            };
            co_await (wait_park() || wait_timer());
            co_return ready();
        }

        bool closed() const {
            std::lock_guard lock(state_->mutex);
            return state_->senders == 0 && state_->queue.empty();
        }

    private:
        friend class UnboundedChannel;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kavlion::runtime
