#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavlion::runtime {

// Threads for work that blocks (name resolution, waiting for another process), so
// that no worker thread of the asynchronous runtime ever blocks. Threads are
// started on demand up to a limit and end after `idle_timeout` without a job, so
// that a burst leaves no crowd of idle threads behind.
class BlockingPool {
public:
    static constexpr std::chrono::seconds IDLE_TIMEOUT{10};

    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; false after shutdown, and when no thread runs and none can be
    // started (the job is dropped then). A job that throws ends only itself.
    bool submit(std::move_only_function<void()> job);

    // Lets running jobs finish, drops queued ones and joins every thread.
    void shutdown();

    // Threads running or waiting for a job.
    std::size_t thread_count() const;

private:
    void run();
    bool start_thread_locked();

    const std::size_t max_threads_;
    const std::chrono::steady_clock::duration idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> ended_;  // left after their idle time, still to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kavlion::runtime
