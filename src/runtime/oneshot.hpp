#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/park.hpp"

namespace kavlion::runtime {

// Carries one value from one sender to one receiver. Sending fails when the
// receiver is gone; the receiver gets nothing when the sender is dropped unsent.
template <typename T>
class Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_alive = true;
        bool receiver_alive = true;
        detail::WaiterList waiters;
        bool ready_locked() const { return value.has_value() || !sender_alive; }
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() { finish(std::nullopt); }

        // False when the receiver is already gone. A sender sends at most once.
        bool send(T value) { return finish(std::move(value)); }

    private:
        friend class Oneshot;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        bool finish(std::optional<T> value) {
            if (!state_) return false;
            detail::Waiters waiters;
            bool delivered = false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_alive && value) {
                    state_->value = std::move(value);
                    delivered = true;
                }
                state_->sender_alive = false;
                waiters = state_->waiters.take_all();
            }
            detail::wake_all(std::move(waiters));
            state_.reset();
            return delivered;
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
        }

        // The value, or nullopt when the sender went away without sending.
        asio::awaitable<std::optional<T>> receive() {
            co_await detail::park(state_);
            co_return take();
        }

        // As receive(), giving up after `timeout`: nullopt then too.
        asio::awaitable<std::optional<T>> receive_for(std::chrono::steady_clock::duration timeout) {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
            auto wait_timer = [&]() -> asio::awaitable<void> {
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            };
            auto wait_value = [this]() -> asio::awaitable<std::error_code> {
                co_return co_await detail::park(state_);
            };
            co_await (wait_value() || wait_timer());
            co_return take();
        }

    private:
        friend class Oneshot;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::optional<T> take() {
            std::lock_guard lock(state_->mutex);
            return std::exchange(state_->value, std::nullopt);
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// A reply that carries no value.
struct Unit {};

}  // namespace kavlion::runtime
