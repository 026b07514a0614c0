#include "forwarder/udp_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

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

namespace {

using Batch = forwarder::DatagramBuffers<4>;

// Writes a datagram of `length` bytes into each slot, as a receive would.
void fill(Batch& batch, std::size_t length) {
    for (auto& slot : batch.slots) {
        std::fill_n(slot.buffer.begin(), length, std::byte{0x42});
        slot.length = length;
    }
    batch.noted(batch.slots);
}

#ifndef _WIN32
std::size_t resident_pages(const Batch& batch) {
    const auto bytes = batch.memory.bytes();
    std::vector<unsigned char> pages((bytes.size() + platform::page_size() - 1) /
                                     platform::page_size());
    EXPECT_EQ(::mincore(bytes.data(), bytes.size(), pages.data()), 0);
    return static_cast<std::size_t>(
        std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
}
#endif

}  // namespace

// The pages large datagrams filled stay while such datagrams keep coming, and go
// back once none has come for a while; small datagrams never call for a give-back.
TEST(DatagramBuffers, GiveBackTheirPagesOnceLargeDatagramsHaveStoppedComing) {
    Batch batch;
    fill(batch, 200);
    EXPECT_FALSE(batch.holds_large());
    EXPECT_FALSE(batch.settle());

    fill(batch, 60000);
    EXPECT_TRUE(batch.holds_large());
    EXPECT_TRUE(batch.settle());  // just came: kept
#ifndef _WIN32
    EXPECT_GE(resident_pages(batch), 4u * 14);
#endif
    std::this_thread::sleep_for(Batch::GIVE_BACK_AFTER / 2);
    fill(batch, 60000);  // still coming
    std::this_thread::sleep_for(Batch::GIVE_BACK_AFTER / 2 + std::chrono::milliseconds(100));
    EXPECT_TRUE(batch.settle());
    EXPECT_LE(batch.settle_due(), std::chrono::steady_clock::now() + Batch::GIVE_BACK_AFTER);

    std::this_thread::sleep_for(Batch::GIVE_BACK_AFTER + std::chrono::milliseconds(100));
    EXPECT_FALSE(batch.settle());
    EXPECT_FALSE(batch.holds_large());
#ifndef _WIN32
    EXPECT_EQ(resident_pages(batch), 0u);
#endif
    // The slots are as usable as before.
    fill(batch, 60000);
    EXPECT_EQ(batch.slots[3].buffer[59999], std::byte{0x42});
}
