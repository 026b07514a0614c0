#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio.hpp>

#include "core/error_chain.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_storage.hpp"

namespace kavlion::runtime {

// The asynchronous runtime of a process: one worker thread per core, each running
// an io_context of its own, plus a pool for blocking work so that no worker ever
// blocks. A task stays on the worker it was spawned on, and the sockets it creates
// through io() belong to that worker too, so a connection's events never hop
// between threads.
class Runtime {
public:
    static constexpr std::size_t MAX_BLOCKING_THREADS = 512;

    // Starts one worker thread running `body`, throwing std::system_error as std::thread
    // does when it cannot. Tests give one that fails where they want it to.
    using ThreadStart = std::function<std::thread(std::function<void()> body)>;

    // Throws when a context or a worker cannot be made, after stopping and joining the
    // workers already started. Code outside the tests goes through create().
    explicit Runtime(std::size_t workers = 0, std::size_t max_blocking = MAX_BLOCKING_THREADS,
                     const ThreadStart& start = {});
    // The same, with the failure as an error: the system's message and its code.
    static core::Result<std::unique_ptr<Runtime>> create(
        std::size_t workers = 0, std::size_t max_blocking = MAX_BLOCKING_THREADS,
        const ThreadStart& start = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The calling worker's io_context; from outside the workers, the next one in turn.
    asio::io_context& io();
    // The next io_context in turn, to spread new work over the workers.
    asio::io_context& next_io();
    // Worker `index`'s io_context (index below worker_count()).
    asio::io_context& worker_io(std::size_t index) { return *contexts_.at(index); }
    std::size_t worker_count() const { return workers_.size(); }
    BlockingPool& blocking_pool() { return pool_; }

    // The storage of the worker thread running the caller, of whichever runtime; null on any
    // other thread. It lives until that runtime's shutdown, after the thread has been joined
    // and the tasks left over destroyed, so a task on a worker may use it freely between two
    // suspensions. Asked anew after each one: a coroutine keeps no thread's address across one.
    static WorkerStorage* current_worker_storage();

    // Starts a task on the calling worker (see io()).
    template <typename T>
    TaskHandle<T> spawn(asio::awaitable<T> task) {
        return runtime::spawn(io(), std::move(task));
    }
    template <typename T>
    TaskHandle<T> spawn_on(asio::io_context& io, asio::awaitable<T> task) {
        return runtime::spawn(io, std::move(task));
    }

    // Starts a task that nobody joins or aborts on `io`'s own executor, without the
    // strand and the handle of spawn(): each io_context is run by one thread, which
    // already runs the task one step at a time, and a task started per connection
    // should not pay for what it never uses. Runs at once up to its first wait when
    // started on the worker's own thread.
    template <typename T>
    void spawn_detached_on(asio::io_context& io, asio::awaitable<T> task) {
        asio::co_spawn(io.get_executor(), std::move(task), asio::detached);
    }
    // The same, holding `keep` until the task has ended or been destroyed unfinished.
    template <typename T, typename Keep>
    void spawn_detached_on(asio::io_context& io, asio::awaitable<T> task, Keep keep) {
        asio::co_spawn(io.get_executor(), std::move(task),
                       [keep = std::move(keep)](std::exception_ptr, auto&&...) {});
    }

    // Runs `job` on the blocking pool and resumes the caller on its own executor
    // with the result, or with the failure (see run_blocking_on).
    template <typename F>
    auto run_blocking(F job) -> asio::awaitable<core::Result<std::invoke_result_t<F&>>> {
        return run_blocking_on(pool_, std::move(job));
    }

    // Runs a task to completion from ordinary code (not from a worker thread).
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(next_io()), std::move(task),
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
    // with the io_context, then the workers' storage. Safe to call twice.
    void shutdown();

    // The waiting task is answered exactly once: with the job's result, or with an error
    // when the job throws or the pool refuses it (shut down, or out of threads).
    template <typename F>
    static auto run_blocking_on(BlockingPool& pool, F job)
        -> asio::awaitable<core::Result<std::invoke_result_t<F&>>> {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "blocking jobs return a value");
        auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
            auto waiter =
                std::make_shared<BlockingWaiter<R, decltype(handler)>>(std::move(handler));
            auto run = [job = std::move(job), waiter]() mutable {
                core::Result<R> outcome = core::fail("");
                try {
                    outcome = job();
                } catch (const std::exception& e) {
                    outcome = core::fail(std::string("后台任务异常结束: ") + e.what());
                } catch (...) {
                    outcome = core::fail("后台任务异常结束");
                }
                waiter->answer(std::move(outcome));
            };
            // A refused job has been dropped unrun, so the waiter is ours alone again.
            if (!pool.submit(std::move(run)))
                waiter->answer(core::fail("后台任务线程池拒绝了任务"));
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(core::Result<R>)>(std::move(initiate),
                                                                       asio::use_awaitable);
    }

private:
    // Resumes a task that waits for a blocking job, on the task's own executor.
    template <typename R, typename Handler>
    struct BlockingWaiter {
        explicit BlockingWaiter(Handler h)
            : handler(std::move(h)),
              work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
        void answer(core::Result<R> outcome) {
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            });
            work.reset();
        }
        Handler handler;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };

    // An io_context whose services can be shut down before any context is
    // destroyed: a pending task of one worker may hold a socket of another.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        void shutdown_services() { shutdown(); }
    };
    // What a worker thread finds as its own through current_worker_.
    struct Worker {
        const Runtime* runtime;
        asio::io_context* io;
        WorkerStorage storage;
    };
    // The record of the worker running on this thread; a plain pointer, as nothing may be
    // left for the thread's exit to destroy.
    static thread_local Worker* current_worker_;

    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<std::unique_ptr<Worker>> records_;  // one per context, in the same order
    std::vector<WorkGuard> keep_running_;
    std::atomic<std::size_t> next_{0};
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

}  // namespace kavlion::runtime
