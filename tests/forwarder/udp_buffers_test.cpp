#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "forwarder/udp_buffers.hpp"
#include "runtime/runtime.hpp"

using namespace kavlion;

namespace {

// Where a task on a worker finds its batch, with a spare of its own, and what became of the
// spare.
asio::awaitable<std::pair<forwarder::ReplyBatch*, bool>> batch_on_worker() {
    std::unique_ptr<forwarder::ReplyBatch> spare;
    auto* first = &forwarder::worker_reply_batch(spare);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const bool same = &forwarder::worker_reply_batch(spare) == first;
    co_return std::pair{first, same && spare == nullptr};
}

}  // namespace

// Sessions of one worker share its batch and need no spare; off the workers a session's
// spare serves, made once.
TEST(WorkerReplyBatch, OnePerWorkerAndTheSpareOnlyOffTheWorkers) {
    runtime::Runtime rt(2);
    auto a = rt.spawn_on(rt.worker_io(0), batch_on_worker());
    auto b = rt.spawn_on(rt.worker_io(0), batch_on_worker());
    auto c = rt.spawn_on(rt.worker_io(1), batch_on_worker());
    for (auto* task : {&a, &b, &c}) ASSERT_TRUE(task->wait_for(std::chrono::seconds(5)));
    const auto [batch_a, a_kept] = *a.take_value();
    const auto [batch_b, b_kept] = *b.take_value();
    const auto [batch_c, c_kept] = *c.take_value();
    EXPECT_TRUE(a_kept && b_kept && c_kept);
    EXPECT_EQ(batch_a, batch_b);
    EXPECT_NE(batch_a, batch_c);

    std::unique_ptr<forwarder::ReplyBatch> spare;
    auto& off_worker = forwarder::worker_reply_batch(spare);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(&off_worker, spare.get());
    EXPECT_EQ(&forwarder::worker_reply_batch(spare), &off_worker);
    EXPECT_NE(&off_worker, batch_a);
}
