#pragma once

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
// started on demand up to a limit and kept until shutdown.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; false after shutdown.
    bool submit(std::move_only_function<void()> job);

    // Lets running jobs finish, drops queued ones and joins every thread.
    void shutdown();

    std::size_t thread_count() const;

private:
    void run();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kavlion::runtime
