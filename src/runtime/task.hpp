#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/park.hpp"

namespace kavlion::runtime {

struct Void {};

// The handle of a spawned task: join it (asynchronously or from ordinary code,
// with a time limit) or abort it. Aborting is terminal cancellation: the task
// stops at its next suspension point. Dropping the handle detaches the task.
template <typename T>
class TaskHandle {
    using Value = std::conditional_t<std::is_void_v<T>, Void, T>;

    struct State {
        explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
        std::mutex mutex;
        std::condition_variable done_cv;
        bool finished = false;
        std::optional<Value> value;
        std::exception_ptr error;
        detail::WaiterList waiters;
        asio::cancellation_signal signal;  // touched only on the strand
        asio::strand<asio::io_context::executor_type> strand;
        bool ready_locked() const { return finished; }
    };

public:
    TaskHandle() = default;

    bool valid() const { return state_ != nullptr; }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Waits up to `timeout` for the task to finish; true when it has.
    asio::awaitable<bool> join_for(std::chrono::steady_clock::duration timeout) const {
        using namespace asio::experimental::awaitable_operators;
        if (is_finished()) co_return true;
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        auto wait_timer = [&]() -> asio::awaitable<void> {
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        };
        auto state = state_;
        auto wait_done = [state]() -> asio::awaitable<std::error_code> {
            co_return co_await detail::park(state);
        };
        co_await (wait_done() || wait_timer());
        co_return is_finished();
    }

    // The same from ordinary code (never from a worker thread of the runtime).
    bool wait_for(std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->done_cv.wait_for(lock, timeout, [&] { return state_->finished; });
    }

    void abort() const {
        auto state = state_;
        asio::post(state->strand,
                   [state] { state->signal.emit(asio::cancellation_type::terminal); });
    }

    // After the task finished: whether it ended by an exception (an abort included).
    bool failed() const {
        std::lock_guard lock(state_->mutex);
        return state_->error != nullptr;
    }
    // After the task finished: the exception it ended with (nullptr when it returned).
    std::exception_ptr error() const {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    std::optional<Value> take_value() const {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

    template <typename U>
    friend TaskHandle<U> spawn(asio::io_context& io, asio::awaitable<U> task);

private:
    std::shared_ptr<State> state_;
};

// Starts a task on a strand of its own, so that everything the task awaits runs
// one step at a time, on whichever worker thread is free.
template <typename T>
TaskHandle<T> spawn(asio::io_context& io, asio::awaitable<T> task) {
    using State = typename TaskHandle<T>::State;
    TaskHandle<T> handle;
    handle.state_ = std::make_shared<State>(asio::make_strand(io));
    auto state = handle.state_;
    const auto finish = [state](std::exception_ptr e, auto... value) {
        detail::Waiters waiters;
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->error = e;
            if constexpr (sizeof...(value) == 1) {
                if (!e) state->value.emplace(std::move(value)...);
            } else {
                if (!e) state->value.emplace();
            }
            waiters = state->waiters.take_all();
        }
        state->done_cv.notify_all();
        detail::wake_all(std::move(waiters));
    };
    // Posted, never run inline: a task spawned while its spawner holds a lock must
    // not reach code that takes the same lock on the spawner's thread.
    asio::post(state->strand, [state, finish, task = std::move(task)]() mutable {
        asio::co_spawn(state->strand, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), finish));
    });
    return handle;
}

// Owns a group of tasks; whatever still runs when the set goes away is aborted.
template <typename T = void>
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) noexcept = default;
    ~TaskSet() { abort_all(); }

    void add(TaskHandle<T> handle) {
        std::erase_if(handles_, [](const auto& h) { return h.is_finished(); });
        handles_.push_back(std::move(handle));
    }
    void abort_all() {
        for (auto& h : handles_) {
            if (!h.is_finished()) h.abort();
        }
        handles_.clear();
    }
    std::size_t running() const {
        std::size_t n = 0;
        for (const auto& h : handles_) n += h.is_finished() ? 0 : 1;
        return n;
    }

private:
    std::vector<TaskHandle<T>> handles_;
};

}  // namespace kavlion::runtime
