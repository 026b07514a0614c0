#include "runtime/cancellation_token.hpp"

#include <atomic>

namespace kavlion::runtime {

namespace {

// The calling thread's shard: threads take the shards in turn as they first come.
std::size_t this_thread_shard(std::size_t shards) {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % shards;
}

}  // namespace

void CancellationToken::Registration::reset() {
    if (!state_) return;
    auto& shard = state_->shards[shard_];
    std::function<void()> callback;  // released outside the lock
    {
        std::lock_guard lock(shard.mutex);
        const auto it = shard.callbacks.find(id_);
        if (it != shard.callbacks.end()) {
            callback = std::move(it->second);
            shard.callbacks.erase(it);
        }
    }
    state_.reset();
}

void CancellationToken::cancel() {
    detail::Waiters waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        waiters = state_->waiters.take_all();
    }
    // A callback registered meanwhile in a shard already passed finds it cancelled
    // and runs at once; one in a shard still to come is taken here.
    for (auto& shard : state_->shards) {
        std::map<std::uint64_t, std::function<void()>> callbacks;
        {
            std::lock_guard lock(shard.mutex);
            shard.cancelled = true;
            callbacks = std::exchange(shard.callbacks, {});
        }
        for (auto& [id, fn] : callbacks) fn();
    }
    detail::wake_all(std::move(waiters));
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

asio::awaitable<void> CancellationToken::cancelled() const {
    const std::error_code ec = co_await detail::park(state_);
    if (ec) throw std::system_error(ec);
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    const std::size_t index = this_thread_shard(SHARDS);
    auto& shard = state_->shards[index];
    {
        std::lock_guard lock(shard.mutex);
        if (!shard.cancelled) {
            const auto id = shard.next_id++;
            shard.callbacks.emplace(id, std::move(fn));
            return Registration(state_, index, id);
        }
    }
    fn();
    return Registration();
}

}  // namespace kavlion::runtime
