#include "forwarder/udp_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

using namespace kavlion;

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
