#include "runtime/blocking_pool.hpp"

namespace kavlion::runtime {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { run(); });
    } else {
        wake_.notify_one();
    }
    return true;
}

void BlockingPool::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release what the job holds before taking the lock again
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
        dropped = std::move(jobs_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace kavlion::runtime
