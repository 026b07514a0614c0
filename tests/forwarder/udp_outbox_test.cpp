#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forwarder/udp_outbox.hpp"
#include "forwarder/udp_wait.hpp"
#include "udp_test_support.hpp"

using namespace kavlion;
using namespace kavlion::test;

namespace {

// Datagrams of `size` bytes whose first bytes number them.
struct Numbered {
    Numbered(std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i) {
            std::string data = std::to_string(i) + ":";
            data.resize(size, 'x');
            texts.push_back(std::move(data));
        }
        for (auto& text : texts) {
            platform::DatagramSlot slot;
            slot.buffer = std::as_writable_bytes(std::span(text.data(), text.size()));
            slot.length = text.size();
            slots.push_back(slot);
        }
    }
    std::span<const platform::DatagramSlot> from(std::size_t first) const {
        return std::span(slots).subspan(first);
    }
    std::vector<std::string> texts;
    std::vector<platform::DatagramSlot> slots;
};

}  // namespace

// The worker's io_context runs only when the test says, so the queue's state is
// the test's to see: nothing beyond the limit is taken, the listener hears of
// room once the worker has taken the queue, and every datagram taken arrives, in
// order.
TEST(UdpOutbox, AFullOutboxTakesNoMoreUntilItsWorkerHasTakenTheQueue) {
    asio::io_context io;
    UdpPeer target(io);
    const auto upstream = std::make_shared<udp::socket>(io, udp::endpoint(LOOPBACK, 0));
    upstream->connect(target.endpoint());

    asio::io_context worker;
    int rooms = 0;
    const auto outbox = std::make_shared<forwarder::UdpOutbox>(worker, [&] { ++rooms; }, 4000);
    const Numbered datagrams(10, 1000);

    std::size_t queued = outbox->put(upstream, datagrams.from(0));
    EXPECT_EQ(queued, 4u);
    EXPECT_EQ(outbox->put(upstream, datagrams.from(queued)), 0u);
    EXPECT_EQ(rooms, 0);
    while (queued < datagrams.slots.size()) {
        const int before = rooms;
        worker.poll();
        worker.restart();
        ASSERT_EQ(rooms, before + 1) << "the worker took a full queue without a word";
        queued += outbox->put(upstream, datagrams.from(queued));
    }
    worker.poll();
    for (const auto& text : datagrams.texts) {
        const auto got = target.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, text);
    }
    EXPECT_FALSE(target.receive(100ms));

    outbox->stop();
    EXPECT_EQ(outbox->put(upstream, datagrams.from(0)), 0u);
    worker.poll();
}

// A stop ends the one operation it was given, not the socket's others: a send or
// receive of another task on the same socket goes on.
TEST(StoppableWait, StopsItsOwnOperationAndLeavesTheSocketsOthers) {
    asio::io_context io;
    UdpPeer peer(io);
    udp::socket socket(io, udp::endpoint(LOOPBACK, 0));
    socket.connect(peer.endpoint());

    std::string other(16, '\0');
    std::optional<std::error_code> other_done;
    socket.async_receive(asio::buffer(other),
                         [&](std::error_code ec, std::size_t) { other_done = ec; });

    std::array<std::byte, 64> space{};
    platform::DatagramSlot slot;
    slot.buffer = space;
    forwarder::StoppableWait wait;
    std::optional<std::error_code> waited;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            waited = (co_await forwarder::wait_for_datagram(socket, slot, true, wait)).first;
        },
        asio::detached);
    io.poll();
    wait.stop();
    io.run_for(200ms);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, asio::error::operation_aborted);
    EXPECT_FALSE(other_done);

    peer.send_to("still there", socket.local_endpoint());
    io.restart();
    for (int i = 0; i < 100 && !other_done; ++i) io.run_for(20ms);
    ASSERT_TRUE(other_done);
    EXPECT_FALSE(*other_done);
}
