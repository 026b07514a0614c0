#include "runtime/cancellation_token.hpp"

namespace kavlion::runtime {

void CancellationToken::Registration::reset() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
    state_.reset();
}

void CancellationToken::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    detail::Waiters waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks = std::exchange(state_->callbacks, {});
        waiters = state_->waiters.take_all();
    }
    for (auto& [id, fn] : callbacks) fn();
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
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            const auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    fn();
    return Registration();
}

}  // namespace kavlion::runtime
