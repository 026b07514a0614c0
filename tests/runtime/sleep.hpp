#pragma once

#include <chrono>

#include <asio.hpp>

// Suspends the calling task for `d` on a timer of its own executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}
