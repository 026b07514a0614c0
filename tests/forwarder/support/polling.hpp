#pragma once

// Small helpers shared by the engine's TCP and UDP suites.

#include <chrono>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace kavlion::test {

// Polls `done` every few milliseconds; false when it still fails after `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Tests that open thousands of sockets raise the soft descriptor limit to the hard
// one themselves (nothing to do on Windows).
inline void raise_descriptor_limit() {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

}  // namespace kavlion::test
