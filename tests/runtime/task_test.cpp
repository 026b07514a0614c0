/*
 * Exercises the runtime's task handles, task sets, blocking pool and per-worker storage. Each test
 * builds its own Runtime or BlockingPool and spawns coroutines. It then checks how they ended
 * through join_for, wait_for, take_value and failed, called from the test thread or from inside a
 * block_on coroutine. Every wait has a time limit, through join_for, wait_for or the eventually
 * poll below, so a hang fails the test instead of stalling it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "sleep.hpp"
#include "support/failing_thread_start.hpp"

using namespace kavlion::runtime;
using namespace std::chrono_literals;

// quick gets a wide 2s margin, while slow sleeps 10s, so its 30ms join must time out and return
// false without ending it; only the later abort makes it finish, as failed.
TEST(TaskHandle, JoinWithATimeLimit) {
    Runtime rt(2);
    auto quick = rt.spawn([]() -> asio::awaitable<int> { co_return 42; }());
    auto slow = rt.spawn(sleep_for(10s));
    // Handles enter as coroutine parameters, not captures: the lambda object is a temporary gone
    // before the coroutine finishes, while parameters live in the coroutine frame.
    const auto [quick_done, slow_done] = rt.block_on([](auto q, auto s) -> asio::awaitable<std::pair<bool, bool>> {
        const bool a = co_await q.join_for(2s);
        const bool b = co_await s.join_for(30ms);
        co_return std::pair{a, b};
    }(quick, slow));
    EXPECT_TRUE(quick_done);
    EXPECT_EQ(quick.take_value(), 42);
    EXPECT_FALSE(slow_done);
    slow.abort();
    ASSERT_TRUE(slow.wait_for(2s));
    EXPECT_TRUE(slow.failed());
}

// The loop's only suspension is a post to its own executor, so abort can only land there.
TEST(TaskHandle, AbortTakesEffectAtTheNextSuspensionPoint) {
    Runtime rt(2);
    std::atomic<int> steps{0};
    std::atomic<bool> after_abort_ran{false};
    // A loop that never waits on anything cancellable: it only yields.
    auto busy = rt.spawn([](std::atomic<int>& n, std::atomic<bool>& after) -> asio::awaitable<void> {
        while (true) {
            ++n;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // This flag is set only after more than 1000000 rounds; the test expects abort to end
            // the loop long before that.
            if (n > 1000000) after = true;
        }
    }(steps, after_abort_ran));
    while (steps < 10) std::this_thread::sleep_for(1ms);
    // steps has reached 10, so the task is certainly mid-loop when aborted.
    busy.abort();
    ASSERT_TRUE(busy.wait_for(2s));
    EXPECT_TRUE(busy.failed());
    EXPECT_FALSE(after_abort_ran);
}

// watch keeps copies of the handles, so they can still be waited on after the set is destroyed.
TEST(TaskSet, DestructionAbortsWhatStillRuns) {
    Runtime rt(2);
    std::vector<TaskHandle<void>> watch;
    {
        TaskSet<> set;
        for (int i = 0; i < 5; ++i) {
            auto h = rt.spawn(sleep_for(1h));
            watch.push_back(h);
            set.add(h);
        }
        // All five still run, since none can finish an hour's sleep here.
        EXPECT_EQ(set.running(), 5u);
    }
    // Only the set's destructor aborting them can end these hour-long sleeps within 2s.
    for (auto& h : watch) EXPECT_TRUE(h.wait_for(2s));
}

TEST(Runtime, BlockingWorkRunsOffTheWorkerThreads) {
    Runtime rt(2, 4);
    std::mutex m;
    std::set<std::thread::id> blocking_threads;
    // The id of the one worker thread that ran this coroutine; the last check compares the
    // blocking threads against it alone.
    const auto worker_ids = rt.block_on([]() -> asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
    }());
    // Eight jobs that each block; at most four threads run them.
    auto results = rt.block_on([](Runtime& rt, std::mutex& m, auto& ids) -> asio::awaitable<int> {
        std::vector<TaskHandle<int>> jobs;
        for (int i = 0; i < 8; ++i) {
            jobs.push_back(rt.spawn([](Runtime& rt, std::mutex& m, auto& ids, int i) -> asio::awaitable<int> {
                // A failed blocking job yields no value, so value_or(-100) pulls the sum away from
                // 28.
                auto done = co_await rt.run_blocking([&m, &ids, i] {
                    std::this_thread::sleep_for(20ms);
                    std::lock_guard lock(m);
                    ids.insert(std::this_thread::get_id());
                    return i;
                });
                co_return done.value_or(-100);
            }(rt, m, ids, i)));
        }
        // Jobs return 0 through 7, so a full sum is 28; each missing value subtracts 100 instead.
        int sum = 0;
        for (auto& j : jobs) {
            // The join result is ignored: a job not done within 5s simply gives no value to take.
            co_await j.join_for(5s);
            sum += j.take_value().value_or(-100);
        }
        co_return sum;
    }(rt, m, blocking_threads));
    EXPECT_EQ(results, 28);
    // The pool must not have grown past 4 threads for the eight jobs, the second constructor
    // argument.
    EXPECT_LE(rt.blocking_pool().thread_count(), 4u);
    EXPECT_FALSE(blocking_threads.contains(worker_ids));
}

// Polls `done` every few milliseconds, at most `timeout`.
template <typename F>
bool eventually(F done, std::chrono::steady_clock::duration timeout = 5s) {
    // The deadline is fixed once; done is checked before the deadline, so an already true
    // condition returns true even with a zero timeout.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// After a burst the threads end once idle; a job that throws ends only itself.
TEST(BlockingPool, IdleThreadsEndAndAThrowingJobEndsOnlyItself) {
    BlockingPool pool(8, 50ms);
    std::atomic<int> started{0};
    std::promise<void> release;
    // A shared_future can be copied into each job and waited on by all four, unlike a plain
    // future.
    const auto released = release.get_future().share();
    for (int i = 0; i < 4; ++i) {
        // Each job blocks until release, so four running at once means four pool threads.
        ASSERT_TRUE(pool.submit([&started, released] {
            ++started;
            released.wait();
        }));
    }
    ASSERT_TRUE(eventually([&] { return started == 4; }));
    EXPECT_EQ(pool.thread_count(), 4u);
    release.set_value();
    // With the jobs finished, the test expects every idle thread to end within eventually's 5s.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

    // A throwing job must not stop the pool: the next job still runs.
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("job failed"); }));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&ran] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(Runtime, ABlockingJobThatThrowsFailsOnlyTheTaskWaitingForIt) {
    Runtime rt(1, 1);
    const auto failed =
        rt.block_on(rt.run_blocking([]() -> int { throw std::runtime_error("no"); }));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full(), "后台任务异常结束: no");
    // The same single-thread pool still runs a job after the throw.
    EXPECT_EQ(rt.block_on(rt.run_blocking([] { return 7; })), kavlion::core::Result<int>(7));
}

TEST(Runtime, ABlockingJobThePoolRefusesIsAnErrorToItsWaiter) {
    Runtime rt(1, 1);
    BlockingPool refusing(1);
    // A shut-down pool refuses the job; the waiter must still be resumed, with an error.
    refusing.shutdown();
    std::atomic<bool> ran{false};
    auto waiting = rt.spawn(Runtime::run_blocking_on(refusing, [&ran] {
        ran = true;
        return 1;
    }));
    ASSERT_TRUE(waiting.wait_for(10s)) << "the waiting task was never resumed";
    const auto answer = waiting.take_value();
    ASSERT_TRUE(answer.has_value());
    // The outer optional is the task's value; the inner result is the blocking job's error.
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().full(), "后台任务线程池拒绝了任务");
    EXPECT_FALSE(ran);
}

TEST(Runtime, AWorkerThatCannotStartIsAnErrorAfterTheStartedOnesAreJoined) {
    // The test expects start number fail_at to fail, the ones before it to have started, and none
    // to be tried after it.
    for (const int fail_at : {1, 3, 4}) {
        kavlion::test_support::FailingThreadStart start(fail_at);
        const auto made = Runtime::create(4, 2, start.seam());
        ASSERT_FALSE(made.has_value()) << fail_at;
        EXPECT_EQ(made.error().full(),
                  std::system_error(EAGAIN, std::generic_category()).code().message() +
                      " (os error " + std::to_string(EAGAIN) + ")");
        EXPECT_EQ(start.attempts(), fail_at);
        EXPECT_EQ(start.started(), fail_at - 1);
        // Every thread that did start was joined before create returned its error.
        EXPECT_EQ(start.ended(), start.started()) << fail_at;
    }
    kavlion::test_support::FailingThreadStart start(5);
    // With the fifth start the one to fail, creation succeeds, so no more than four starts go
    // through the seam.
    const auto made = Runtime::create(4, 2, start.seam());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

// Passing means shutdown and destruction with twenty hour-long sleeps neither hang nor crash.
TEST(Runtime, ShutdownWithPendingTasksIsClean) {
    auto rt = std::make_unique<Runtime>(2);
    for (int i = 0; i < 20; ++i) rt->spawn(sleep_for(1h));
    rt->shutdown();
    rt.reset();
    SUCCEED();
}

TEST(TaskHandle, SpawnNeverRunsTheTaskInlineInTheSpawner) {
    Runtime rt(2);
    std::mutex m;
    // A spawner on a worker that holds a lock the new task also takes: running the
    // task inline would deadlock this thread.
    const bool finished = rt.block_on([](Runtime& rt, std::mutex& m) -> asio::awaitable<bool> {
        // Assigned inside the lock's scope, so the lock is released before the join below.
        TaskHandle<void> child;
        {
            std::lock_guard lock(m);
            child = rt.spawn([](std::mutex& m) -> asio::awaitable<void> {
                std::lock_guard inner(m);
                co_return;
            }(m));
        }
        // Had spawn run the child inline, its lock of m would block this same thread, which still
        // held m.
        co_return co_await child.join_for(5s);
    }(rt, m));
    EXPECT_TRUE(finished);
}

namespace {

// Counts how often it was made and destroyed, and where the last one was destroyed.
struct Kept {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> destroyed{0};
    // Records the thread of the most recent destruction, read after shutdown.
    static inline std::atomic<std::thread::id> destroyed_on{};
    Kept() { ++made; }
    ~Kept() {
        destroyed_on = std::this_thread::get_id();
        ++destroyed;
    }
};
// A second type, to show that each type gets its own slot per worker.
struct OtherKept {
    int value = 0;
};

// The worker's values as one task sees them, once before and once after a suspension.
struct Seen {
    const void* first = nullptr;
    const void* after_wait = nullptr;
    const void* other = nullptr;
};

// The post suspends and resumes on the same worker, so both reads of Kept must give one address.
asio::awaitable<Seen> look_at_storage() {
    Seen seen;
    seen.first = &Runtime::current_worker_storage()->get<Kept>();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen.after_wait = &Runtime::current_worker_storage()->get<Kept>();
    seen.other = &Runtime::current_worker_storage()->get<OtherKept>();
    co_return seen;
}

// Holds the worker's value while it waits for ever; when shutdown destroys the task, tells
// how many values were already gone.
asio::awaitable<void> hold_storage_for_ever(std::atomic<bool>& holding,
                                            std::atomic<int>& gone_at_end) {
    struct AtEnd {
        std::atomic<int>& gone;
        // Runs when the task's frame is destroyed and records how many Kept values were gone by
        // then.
        ~AtEnd() { gone = Kept::destroyed.load(); }
    } at_end{gone_at_end};
    // Only touches the worker's value; the result is not kept.
    Runtime::current_worker_storage()->get<Kept>();
    holding = true;
    co_await sleep_for(1h);
}

}  // namespace

// The worker's storage stands in for thread-locals that need destroying: one value per type
// and worker, none off the workers, all destroyed by the shutdown's own thread once the
// tasks left over are gone.
TEST(Runtime, EachWorkerKeepsItsStorageUntilShutdownHasDestroyedItsTasks) {
    EXPECT_EQ(Runtime::current_worker_storage(), nullptr);
    auto rt = std::make_unique<Runtime>(2);
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < 2; ++i) {
        auto task = rt->spawn_on(rt->worker_io(i), look_at_storage());
        ASSERT_TRUE(task.wait_for(5s));
        seen.push_back(*task.take_value());
        EXPECT_EQ(seen[i].first, seen[i].after_wait);
        EXPECT_NE(seen[i].first, seen[i].other);
    }
    EXPECT_NE(seen[0].first, seen[1].first);
    // One Kept per worker: repeated gets on a worker reuse its value.
    EXPECT_EQ(Kept::made, 2);

    std::atomic<bool> holding{false};
    std::atomic<int> gone_at_end{-1};
    rt->spawn_on(rt->worker_io(0), hold_storage_for_ever(holding, gone_at_end));
    // Shutdown must find the task already holding the storage.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    rt->shutdown();
    // Zero: the leftover task was destroyed before any worker value.
    EXPECT_EQ(gone_at_end, 0);
    EXPECT_EQ(Kept::made, 2);
    EXPECT_EQ(Kept::destroyed, 2);
    EXPECT_EQ(Kept::destroyed_on.load(), std::this_thread::get_id());
    rt.reset();
    // Destruction after shutdown destroys no value a second time.
    EXPECT_EQ(Kept::destroyed, 2);
}
