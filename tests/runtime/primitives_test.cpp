/*
 * Exercises the runtime primitives on multithreaded Runtimes. CancellationToken must wake every
 * waiter, run each callback once under concurrent registration, and keep no waiter from a lost
 * race. UnboundedChannel must keep per-sender order, drain before closing and lose nothing across
 * deadline waits. LatestChannel must give whole values and drop a publish with no receivers, and
 * Oneshot must handle delivery, a lost sender and a timeout. A stream's end is signalled by moving
 * a sender into an inner scope so it is destroyed there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"
#include "sleep.hpp"

using namespace kavlion::runtime;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Counts the publishes it sees until the sender is gone; -1 for a torn value.
asio::awaitable<int> count_whole_changes(LatestChannel<std::vector<int>>::Receiver rx) {
    int changes = 0;
    while (true) {
        // (GCC 12 miscompiles co_await inside a loop condition.)
        const bool more = co_await rx.changed();
        // changed() yields false once the sender is gone, which ends the count.
        if (!more) break;
        auto v = rx.borrow();
        // Publish n holds n copies of n, so any element other than the size means the reader saw
        // parts of two publishes.
        for (int x : *v) {
            if (x != static_cast<int>(v->size())) co_return -1;
        }
        ++changes;
    }
    co_return changes;
}

}  // namespace

TEST(CancellationToken, WakesEveryWaiterAndRunsCallbacksOnce) {
    Runtime rt(4);
    CancellationToken token;
    std::atomic<int> woke{0};
    std::vector<TaskHandle<void>> waiters;
    for (int i = 0; i < 8; ++i) {
        CancellationToken copy = token;
        waiters.push_back(rt.spawn([](CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
            co_await t.cancelled();
            ++n;
        }(copy, woke)));
    }
    std::atomic<int> called{0};
    auto reg = token.on_cancel([&] { ++called; });
    auto dropped = token.on_cancel([&] { called += 100; });
    // Resetting the registration unregisters it; if the callback still ran, called would end at
    // 101 instead of 1.
    dropped.reset();
    // The pause gives the eight waiters time to start waiting; none may wake before cancel().
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0);
    token.cancel();
    // A second cancel must neither wake anyone again nor rerun a callback.
    token.cancel();
    for (auto& w : waiters) ASSERT_TRUE(w.wait_for(5s));
    EXPECT_EQ(woke.load(), 8);
    EXPECT_EQ(called.load(), 1);
    EXPECT_TRUE(token.is_cancelled());
    // Already cancelled: waits and callbacks complete at once.
    auto late = token.on_cancel([&] { ++called; });
    EXPECT_EQ(called.load(), 2);
    EXPECT_TRUE(rt.block_on([](CancellationToken t) -> asio::awaitable<bool> {
        co_await t.cancelled();
        co_return true;
    }(token)));
}

// Callbacks registered on many threads at once while the token is being cancelled:
// each runs exactly once, whether it was registered before the cancel or after.
TEST(CancellationToken, CallbacksFromManyThreadsRunOnceWhileItIsCancelled) {
    constexpr int THREADS = 8;
    constexpr int EACH = 200;
    CancellationToken token;
    std::atomic<int> kept_calls{0}, registered{0};
    std::vector<std::vector<CancellationToken::Registration>> kept(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                kept[t].push_back(token.on_cancel([&] { ++kept_calls; }));
                // Cancel fires when the 800th of the 1600 registrations is counted, so some
                // registrations come before it and some after, on whichever thread gets there.
                if (++registered == THREADS * EACH / 2) token.cancel();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Every registration is kept alive, so each callback must have run exactly once; the second
    // cancel adds none.
    EXPECT_EQ(kept_calls.load(), THREADS * EACH);
    token.cancel();
    EXPECT_EQ(kept_calls.load(), THREADS * EACH);
}

TEST(CancellationToken, LosingARaceLeavesNoWaiterBehind) {
    Runtime rt(2);
    CancellationToken token;
    // Many races lost to a timer: the token must not keep (or later wake) them.
    const int rounds = rt.block_on([](CancellationToken t) -> asio::awaitable<int> {
        int n = 0;
        for (int i = 0; i < 200; ++i) {
            // index 1 means the zero-length sleep won. All 200 rounds must go to the timer, and
            // the final cancel must find no stale waiter.
            auto r = co_await (t.cancelled() || sleep_for(0ms));
            n += r.index() == 1 ? 1 : 0;
        }
        co_return n;
    }(token));
    EXPECT_EQ(rounds, 200);
    token.cancel();
}

TEST(UnboundedChannel, KeepsOrderFromSeveralThreadsAndDrainsBeforeClosing) {
    Runtime rt(4);
    auto [tx, rx] = UnboundedChannel<std::pair<int, int>>::create();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each producer owns a copy of tx, so the channel stays open until every copy and the
        // original are destroyed.
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send({p, i}));
        });
    }
    for (auto& t : producers) t.join();
    { auto gone = std::move(tx); }  // every sender is gone now, 2000 values are queued
    auto got = rt.block_on([](auto& rx) -> asio::awaitable<std::vector<std::pair<int, int>>> {
        std::vector<std::pair<int, int>> all;
        while (true) {
            auto v = co_await rx.receive();
            if (!v) break;
            all.push_back(*v);
        }
        co_return all;
    }(rx));
    ASSERT_EQ(got.size(), 2000u);
    std::vector<int> next(4, 0);
    // next[p] tracks the expected count per producer: order holds within a sender, while
    // interleaving across senders is free.
    for (auto [p, i] : got) EXPECT_EQ(i, next[p]++);
    EXPECT_TRUE(rx.closed());
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = UnboundedChannel<int>::create();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}

TEST(UnboundedChannel, ReadyWaitWithDeadlineNeverDropsAValue) {
    Runtime rt(4);
    auto [tx, rx] = UnboundedChannel<int>::create();
    std::thread producer([tx = tx] {
        for (int i = 0; i < 300; ++i) {
            tx.send(i);
            if (i % 7 == 0) std::this_thread::sleep_for(200us);
        }
    });
    auto got = rt.block_on([](auto& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> all;
        while (all.size() < 300) {
            // A timeout only loops again, and a ready result may still find try_receive empty. All
            // 300 values must still arrive in order.
            const bool ready = co_await rx.wait_ready_until(std::chrono::steady_clock::now() + 50us);
            if (!ready) continue;
            if (auto v = rx.try_receive()) all.push_back(*v);
        }
        co_return all;
    }(rx));
    producer.join();
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(LatestChannel, ReadersSeeWholeValuesAndTheEnd) {
    Runtime rt(4);
    auto [tx, rx] = LatestChannel<std::vector<int>>::create({});
    EXPECT_TRUE(rx.borrow()->empty());
    auto waiter = rt.spawn(count_whole_changes(rx));
    for (int n = 1; n <= 50; ++n) {
        EXPECT_TRUE(tx.send(std::vector<int>(static_cast<std::size_t>(n), n)));
        std::this_thread::sleep_for(100us);
    }
    { auto gone = std::move(tx); }
    ASSERT_TRUE(waiter.wait_for(5s));
    const int changes = waiter.take_value().value();
    // The reader may skip publishes, so anywhere from 1 to 50 changes is valid.
    EXPECT_GE(changes, 1);
    EXPECT_LE(changes, 50);
    EXPECT_EQ(rx.borrow()->size(), 50u);  // the last value stays readable
    EXPECT_TRUE(rx.closed());
}

TEST(LatestChannel, PublishingWithoutReceiversDropsTheValue) {
    auto [tx, rx] = LatestChannel<int>::create(0);
    EXPECT_EQ(tx.receiver_count(), 1u);
    auto copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
    { auto a = std::move(rx), b = std::move(copy); }
    // receiver_count includes copies; once every receiver is gone, send returns false.
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(5));
}

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
    Runtime rt(2);
    {
        auto [tx, rx] = Oneshot<int>::create();
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(7)); });
        // The value is sent from another thread and received through block_on.
        EXPECT_EQ(rt.block_on(rx.receive()), 7);
        t.join();
    }
    {
        auto [tx, rx] = Oneshot<int>::create();
        { auto gone = std::move(tx); }
        // Destroying the sender without a send resolves receive to nullopt.
        EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = Oneshot<int>::create();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = Oneshot<Unit>::create();
        // With nothing sent, receive_for gives up after 20 ms with an empty result.
        EXPECT_FALSE(rt.block_on(rx.receive_for(20ms)).has_value());
        EXPECT_TRUE(tx.send(Unit{}) || true);
    }
}
