#pragma once

// The building block of the runtime's waitable primitives: a coroutine parks
// itself in a primitive's waiter list and is completed exactly once, either by
// the primitive (success) or by per-operation cancellation (operation_aborted).
// Parking never carries a value, so a parked wait that loses a race loses nothing:
// whatever it waited for stays in the primitive.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace kavlion::runtime::detail {

class Parked {
public:
    // Completes the wait; false when it was already completed (or cancelled).
    bool complete(std::error_code ec) {
        if (done_.exchange(true, std::memory_order_acq_rel)) return false;
        auto fn = std::move(fn_);
        fn(ec);
        return true;
    }
    bool done() const { return done_.load(std::memory_order_acquire); }

private:
    template <typename Owner>
    friend asio::awaitable<std::error_code> park(std::shared_ptr<Owner> owner);

    std::atomic<bool> done_{false};
    std::move_only_function<void(std::error_code)> fn_;
};

// Parked waits taken out of a list. A vector, not a deque: an empty one costs no
// allocation, and a primitive exists for every task and connection.
using Waiters = std::vector<std::shared_ptr<Parked>>;

// A FIFO of parked waits; the owner guards it with its own mutex. Lists are short
// (a waiter or two), so taking from the front of a vector is cheap.
class WaiterList {
public:
    void push(std::shared_ptr<Parked> p) { waiters_.push_back(std::move(p)); }
    void remove(const Parked* p) {
        std::erase_if(waiters_, [p](const auto& w) { return w.get() == p; });
    }
    // Takes the oldest waiter not yet completed, or nullptr.
    std::shared_ptr<Parked> pop() {
        while (!waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.erase(waiters_.begin());
            if (!w->done()) return w;
        }
        return nullptr;
    }
    Waiters take_all() { return std::exchange(waiters_, {}); }
    bool empty() const { return waiters_.empty(); }

private:
    Waiters waiters_;
};

// Parks the calling coroutine in `owner`. The owner provides
//   std::mutex mutex;  WaiterList waiters;  bool ready_locked();
// `ready_locked` is checked under the mutex first: when it holds, the wait
// completes at once without parking. Completion resumes the coroutine through
// its own executor, never inline in the completer's call.
template <typename Owner>
asio::awaitable<std::error_code> park(std::shared_ptr<Owner> owner) {
    auto initiate = [owner](auto handler) mutable {
        auto parked = std::make_shared<Parked>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        parked->fn_ = [handler = std::move(handler), work = std::move(work),
                       slot](std::error_code ec) mutable {
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(ec);
            });
        };
        // The slot is armed before the wait becomes visible to completers, so a
        // cancellation can never miss it; a stale entry is skipped by pop().
        if (slot.is_connected()) {
            std::weak_ptr<Owner> weak_owner = owner;
            std::weak_ptr<Parked> weak_parked = parked;
            slot.assign([weak_owner, weak_parked](asio::cancellation_type) {
                auto p = weak_parked.lock();
                if (!p) return;
                if (auto o = weak_owner.lock()) {
                    std::lock_guard lock(o->mutex);
                    o->waiters.remove(p.get());
                }
                p->complete(asio::error::operation_aborted);
            });
        }
        bool ready = false;
        {
            std::lock_guard lock(owner->mutex);
            ready = owner->ready_locked();
            if (!ready) owner->waiters.push(parked);
        }
        if (ready) parked->complete({});
    };
    constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        std::move(initiate), token);
    co_return ec;
}

// Completes every waiter of a list taken out under the owner's lock.
inline void wake_all(Waiters waiters) {
    for (auto& w : waiters) w->complete({});
}

}  // namespace kavlion::runtime::detail
