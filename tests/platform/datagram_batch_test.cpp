/*
 * Tests batched UDP receive and send over loopback sockets with asio. receive_datagrams fills
 * DatagramSlots with payload, length and sender. send_datagrams sends each slot to its own peer,
 * while send_datagrams_connected ignores the slot's peer. receive_one_at_a_time, driven by a
 * scripted single-datagram receiver, shows how HeldReceiveFailure carries a failure found after
 * datagrams into the next call. The sockets are non-blocking, so an empty queue shows as
 * would_block.
 */
#include "platform/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace kavlion::platform;
using asio::ip::udp;

namespace {

// Port 0 lets the system choose a free port. Non-blocking makes a receive with nothing queued
// return would_block instead of waiting.
udp::socket bound_socket(asio::io_context& io) {
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.non_blocking(true);
    return socket;
}

// Slots over buffers of `size` bytes each.
struct Batch {
    // Each slot's buffer spans one vector in storage. storage is not resized afterwards, so the
    // spans stay valid.
    Batch(std::size_t count, std::size_t size) : storage(count, std::vector<std::byte>(size)) {
        for (auto& buffer : storage) slots.push_back({buffer, 0, {}});
    }
    std::string text(std::size_t i) const {
        // Uses the slot's length, not the buffer's size, so an empty datagram reads as "".
        return {reinterpret_cast<const char*>(slots[i].buffer.data()), slots[i].length};
    }
    std::vector<std::vector<std::byte>> storage;
    std::vector<DatagramSlot> slots;
};

// Receives until `want` datagrams arrived or two seconds passed.
std::size_t receive_up_to(udp::socket& socket, Batch& batch, std::size_t want) {
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got < want && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        HeldReceiveFailure held;
        // Receiving into subspan(got) keeps the datagrams already taken. ec and held are fresh for
        // each poll. Loopback delivery can lag behind send_to, hence the 5 ms retries.
        got += receive_datagrams(socket, std::span(batch.slots).subspan(got), ec, held);
        if (got < want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

}  // namespace

TEST(DatagramBatch, ReceivesWhatWaitsInOrderWithSendersAndLengths) {
    asio::io_context io;
    auto receiver = bound_socket(io);
    auto first = bound_socket(io);
    auto second = bound_socket(io);
    const auto to = receiver.local_endpoint();

    // 65535-byte slots hold any UDP payload whole.
    Batch batch(4, 65535);
    std::error_code ec;
    HeldReceiveFailure held;
    // Nothing has been sent yet, so the call returns 0 and sets would_block.
    EXPECT_EQ(receive_datagrams(receiver, batch.slots, ec, held), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    first.send_to(asio::buffer(std::string("one")), to);
    second.send_to(asio::buffer(std::string()), to);  // an empty datagram is one too
    first.send_to(asio::buffer(std::string("three")), to);
    // Arrival order is kept across senders, and the empty datagram takes a slot of length 0.
    ASSERT_EQ(receive_up_to(receiver, batch, 3), 3u);
    EXPECT_EQ(batch.text(0), "one");
    EXPECT_EQ(batch.text(1), "");
    EXPECT_EQ(batch.text(2), "three");
    EXPECT_EQ(batch.slots[0].peer, first.local_endpoint());
    EXPECT_EQ(batch.slots[1].peer, second.local_endpoint());
    EXPECT_EQ(batch.slots[2].peer, first.local_endpoint());
}

// A system that takes one datagram per call, fed from a script: each step is a datagram's
// text or a failure; past the end every call would block. Each call of the batch gives the
// texts received and the failure answered.
TEST(DatagramBatch, OneAtATimeKeepsAFailureAfterDatagramsForTheNextCall) {
    using Step = std::variant<std::string, std::error_code>;
    struct Call {
        std::vector<std::string> texts;
        std::error_code error;
    };
    struct Case {
        const char* what;
        std::vector<Step> script;
        std::vector<Call> calls;
    };
    const std::error_code reset = asio::error::connection_reset;
    const std::error_code empty = asio::error::would_block;
    // Reading "reset after replies": call 0 returns a and b with no error while the reset met
    // after b is held, call 1 reports the reset alone, and call 2 finds the script spent. A reset
    // met first is reported at once. When three datagrams fill the batch, the reset is not reached
    // until the next call.
    const Case cases[] = {
        {"reset after replies", {"a", "b", reset}, {{{"a", "b"}, {}}, {{}, reset}, {{}, empty}}},
        {"reset with a reply behind it", {"a", reset, "b"}, {{{"a"}, {}}, {{}, reset}, {{"b"}, {}}}},
        {"reset first", {reset, "a"}, {{{}, reset}, {{"a"}, {}}}},
        {"emptied after replies", {"a"}, {{{"a"}, {}}, {{}, empty}}},
        {"a full batch leaves the reset unmet", {"a", "b", "c", reset},
         {{{"a", "b", "c"}, {}}, {{}, reset}, {{}, empty}}},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        // Copies the scripted text into the slot. The 16-byte buffers below fit every text. Past
        // the script's end it sets would_block.
        const auto receive_one = [&](DatagramSlot& slot, std::error_code& ec) {
            if (next == c.script.size()) {
                ec = asio::error::would_block;
                return;
            }
            const Step& step = c.script[next++];
            if (const auto* error = std::get_if<std::error_code>(&step)) {
                ec = *error;
                return;
            }
            const auto& text = std::get<std::string>(step);
            std::memcpy(slot.buffer.data(), text.data(), text.size());
            slot.length = text.size();
        };
        // held lives across the calls of one case, which is what lets a failure reach the next
        // call.
        HeldReceiveFailure held;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            Batch batch(3, 16);
            // Presetting an unrelated error shows that each call overwrites ec, including the
            // calls that must leave it clear.
            std::error_code ec = asio::error::host_unreachable;  // replaced by every call
            const std::size_t n = receive_one_at_a_time(receive_one, batch.slots, ec, held);
            std::vector<std::string> texts;
            for (std::size_t k = 0; k < n; ++k) texts.push_back(batch.text(k));
            EXPECT_EQ(texts, c.calls[i].texts) << c.what << ", call " << i;
            EXPECT_EQ(ec, c.calls[i].error) << c.what << ", call " << i;
        }
    }
}

TEST(DatagramBatch, SendsEachSlotToItsOwnPeer) {
    asio::io_context io;
    auto sender = bound_socket(io);
    auto a = bound_socket(io);
    auto b = bound_socket(io);

    std::string x = "to a", y = "to b", z = "a again";
    // as_writable_bytes needs a non-const span, so the strings are non-const. Two slots go to a,
    // which must receive them in order.
    std::array<DatagramSlot, 3> out{{
        {std::as_writable_bytes(std::span(x)), x.size(), a.local_endpoint()},
        {std::as_writable_bytes(std::span(y)), y.size(), b.local_endpoint()},
        {std::as_writable_bytes(std::span(z)), z.size(), a.local_endpoint()},
    }};
    std::error_code ec;
    // Returns how many slots were sent: all three here, with no error.
    EXPECT_EQ(send_datagrams(sender, out, ec), 3u);
    EXPECT_FALSE(ec) << ec.message();

    Batch at_a(4, 64), at_b(4, 64);
    ASSERT_EQ(receive_up_to(a, at_a, 2), 2u);
    ASSERT_EQ(receive_up_to(b, at_b, 1), 1u);
    EXPECT_EQ(at_a.text(0), "to a");
    EXPECT_EQ(at_a.text(1), "a again");
    EXPECT_EQ(at_b.text(0), "to b");
    // The receiver records the sending socket's address as the peer.
    EXPECT_EQ(at_a.slots[0].peer, sender.local_endpoint());
}

TEST(DatagramBatch, ConnectedSendsGoToThePeerWhateverTheSlotSays) {
    asio::io_context io;
    auto sender = bound_socket(io);
    auto target = bound_socket(io);
    // After connect, the slots' default-constructed peers are ignored and both datagrams go to
    // target.
    sender.connect(target.local_endpoint());

    std::string x = "first", y = "second";
    std::array<DatagramSlot, 2> out{{
        {std::as_writable_bytes(std::span(x)), x.size(), {}},
        {std::as_writable_bytes(std::span(y)), y.size(), {}},
    }};
    std::error_code ec;
    EXPECT_EQ(send_datagrams_connected(sender, out, ec), 2u);
    EXPECT_FALSE(ec) << ec.message();
    Batch at(4, 64);
    ASSERT_EQ(receive_up_to(target, at, 2), 2u);
    EXPECT_EQ(at.text(0), "first");
    EXPECT_EQ(at.text(1), "second");
}
