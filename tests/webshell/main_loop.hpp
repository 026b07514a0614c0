/*
 * Runs posted tasks one at a time, in posting order, on the single thread the constructor starts.
 * post, refuse_posts and the destructor share one mutex-guarded queue and its two flags.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Stands in for the shell's message loop: one thread running posted tasks in order.
class MainLoop {
  public:
    MainLoop() : thread_([this] { run(); }) {}
    ~MainLoop() {
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    bool post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) return false;
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return true;
    }

    // Later posts are refused, as by a shell whose loop has ended.
    void refuse_posts() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

    std::thread::id id() const { return thread_.get_id(); }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !tasks_.empty(); });
            // The queue can be empty here only after done_ is set, so tasks already queued when
            // the destructor runs still run first.
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The lock is released while the task runs, so a task can post more tasks without
            // deadlocking.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool open_ = true;
    bool done_ = false;
    // Declared last, so the mutex, queue and flags are built before run starts on this thread.
    std::thread thread_;
};
