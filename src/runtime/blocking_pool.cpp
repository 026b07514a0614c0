#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

namespace kavlion::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(max_threads ? max_threads : 1), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::start_thread_locked() {
    try {
        threads_.emplace_back([this] { run(); });
        return true;
    } catch (const std::system_error&) {
        return false;  // out of threads or memory for now
    }
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
    std::vector<std::thread> ended;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            queued = true;
            if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
                // Without a new thread the job waits for a running one; with none
                // running it could never run.
                if (!start_thread_locked() && threads_.empty()) {
                    job = std::move(jobs_.back());
                    jobs_.pop_back();
                    queued = false;
                }
            } else {
                wake_.notify_one();
            }
        }
    }
    for (auto& t : ended) t.join();
    return queued;  // a job not queued is released here, outside the lock
}

void BlockingPool::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!woken) {
            // Idle for long enough: this thread ends, and the next submit or the
            // shutdown joins it.
            const auto self = std::find_if(threads_.begin(), threads_.end(), [](const auto& t) {
                return t.get_id() == std::this_thread::get_id();
            });
            if (self != threads_.end()) {
                ended_.push_back(std::move(*self));
                threads_.erase(self);
            }
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job's own failure; the thread serves the next one.
        }
        job = nullptr;  // release what the job holds before taking the lock again
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    std::vector<std::thread> ended;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
        ended = std::move(ended_);
        dropped = std::move(jobs_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
    for (auto& t : ended) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace kavlion::runtime
