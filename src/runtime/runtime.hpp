#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace kavlion::runtime {

// The asynchronous runtime of a process: an io_context run by one worker thread
// per core, plus a pool for blocking work so that no worker ever blocks.
class Runtime {
public:
    static constexpr std::size_t MAX_BLOCKING_THREADS = 512;

    explicit Runtime(std::size_t workers = 0, std::size_t max_blocking = MAX_BLOCKING_THREADS);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    std::size_t worker_count() const { return workers_.size(); }
    BlockingPool& blocking_pool() { return pool_; }

    template <typename T>
    TaskHandle<T> spawn(asio::awaitable<T> task) {
        return runtime::spawn(io_, std::move(task));
    }

    // Runs `job` on the blocking pool and resumes the caller on its own executor
    // with the result.
    template <typename F>
    auto run_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
        return run_blocking_on(pool_, std::move(job));
    }

    // Runs a task to completion from ordinary code (not from a worker thread).
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(io_), std::move(task),
                       [&done](std::exception_ptr e, auto... value) {
                           if (e) {
                               done.set_exception(e);
                           } else {
                               done.set_value(std::move(value)...);
                           }
                       });
        return result.get();
    }

    // Stops the workers, then the blocking pool. Tasks still pending are destroyed
    // with the io_context. Safe to call twice.
    void shutdown();

    template <typename F>
    static auto run_blocking_on(BlockingPool& pool, F job)
        -> asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "blocking jobs return a value");
        auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto run = [job = std::move(job), handler = std::move(handler),
                        work = std::move(work)]() mutable {
                R result = job();
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            };
            pool.submit(std::move(run));
        };
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                              asio::use_awaitable);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

}  // namespace kavlion::runtime
