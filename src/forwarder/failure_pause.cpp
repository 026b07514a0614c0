/*
 * Paces a retry loop: a first failure only yields, and later ones wait on the caller's timer for a
 * pause that doubles each time.
 */
#include "forwarder/failure_pause.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>

namespace kavlion::forwarder {

asio::awaitable<void> pause_after_failure(asio::steady_timer& timer, unsigned failures_in_a_row) {
    if (failures_in_a_row <= 1) {
        const auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        co_return;
    }
    // Failure 2 waits 1 ms and failure 7 waits 32 ms; from failure 8 on, 64 ms is capped to 50.
    const auto shift = std::min(failures_in_a_row - 2, 6u);
    timer.expires_after(
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1u << shift),
                                            MAX_FAILURE_PAUSE));
    // A cancelled wait ends quietly, with no exception.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace kavlion::forwarder
