#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "runtime/runtime.hpp"

namespace kavlion::test_support {

// Starts worker threads as std::thread does, except the `fail_at`-th start (counted from 1),
// which fails as in a process out of threads. Counts the threads that have ended, so that a
// test can tell that every started one was joined.
class FailingThreadStart {
  public:
    explicit FailingThreadStart(int fail_at)
        : counts_(std::make_shared<Counts>()), fail_at_(fail_at) {}

    runtime::Runtime::ThreadStart seam() const {
        return [counts = counts_, fail_at = fail_at_](std::function<void()> body) {
            if (++counts->attempts == fail_at)
                throw std::system_error(EAGAIN, std::generic_category(), "thread start");
            ++counts->started;
            return std::thread([counts, body = std::move(body)] {
                body();
                ++counts->ended;
            });
        };
    }
    int attempts() const { return counts_->attempts; }
    int started() const { return counts_->started; }
    int ended() const { return counts_->ended; }

  private:
    struct Counts {
        std::atomic<int> attempts{0};
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
    };
    std::shared_ptr<Counts> counts_;
    int fail_at_;
};

}  // namespace kavlion::test_support
