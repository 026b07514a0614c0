#pragma once

#include <chrono>

#include <asio.hpp>

namespace kavlion::forwarder {

// Longest pause between attempts while a listener's accepts or receives keep
// failing (out of descriptors, for one): long enough not to spin a core, short
// enough that what waits in the backlog or the socket is hardly delayed once the
// cause is gone.
inline constexpr std::chrono::milliseconds MAX_FAILURE_PAUSE{50};

// After the first failure in a row only yields; then waits on `timer` for 1, 2,
// 4 ... ms up to MAX_FAILURE_PAUSE while failures go on. The caller cancels
// `timer` to cut a pause short.
asio::awaitable<void> pause_after_failure(asio::steady_timer& timer, unsigned failures_in_a_row);

}  // namespace kavlion::forwarder
