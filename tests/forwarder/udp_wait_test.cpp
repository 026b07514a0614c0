#include "forwarder/udp_wait.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace kavlion;
using asio::ip::udp;
using platform::DatagramSlot;
using platform::HeldReceiveFailure;

// A system that reports a failure only once, in the call that meets it (as Windows does
// with the port-unreachable report of an earlier send), fed from a script: each step is a
// datagram's text or a failure; past the end every call would block.
struct ScriptedReceive {
    using Step = std::variant<std::string, std::error_code>;
    std::vector<Step>* script;
    std::size_t* next;

    std::size_t operator()(udp::socket&, std::span<DatagramSlot> slots, std::error_code& ec,
                           HeldReceiveFailure& held) const {
        const auto receive_one = [this](DatagramSlot& slot, std::error_code& error) {
            if (*next == script->size()) {
                error = asio::error::would_block;
                return;
            }
            const Step& step = (*script)[(*next)++];
            if (const auto* failure = std::get_if<std::error_code>(&step)) {
                error = *failure;
                return;
            }
            const auto& text = std::get<std::string>(step);
            std::memcpy(slot.buffer.data(), text.data(), text.size());
            slot.length = text.size();
        };
        return platform::receive_one_at_a_time(receive_one, slots, ec, held);
    }
};

// What one call of the receiver gave.
struct Received {
    std::vector<std::string> texts;
    std::error_code error;
};

// A held failure is what the socket has waiting: the receiver answers it on the next
// call rather than waiting for the socket, where nothing would come (the system reported
// the failure already) and the failure would be lost behind the next datagram.
TEST(BatchReceiver, AResetHeldAfterABatchIsAnsweredWithoutWaiting) {
    asio::io_context io;
    // Nothing ever arrives on it: a wait for it does not end while the test runs.
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<ScriptedReceive::Step> script = {"a", "b", asio::error::connection_reset};
    std::size_t next = 0;
    forwarder::BasicBatchReceiver receiver(ScriptedReceive{&script, &next});

    std::array<std::array<std::byte, 16>, 4> storage{};
    std::array<DatagramSlot, 4> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = storage[i];
    std::array<std::byte, 16> wait_storage{};
    DatagramSlot wait_slot{wait_storage, 0, {}};
    forwarder::StoppableWait wait;

    // One call, run for as long as it finds work without waiting: nullopt if it waits.
    std::optional<Received> got;
    const auto step = [&]() -> std::optional<Received> {
        got.reset();
        asio::co_spawn(io, receiver.next(socket, slots, wait_slot, false, wait),
                       [&](std::exception_ptr failure, forwarder::ReceivedBatch batch) {
                           if (failure) std::rethrow_exception(failure);
                           Received taken{{}, batch.error};
                           for (const auto& d : batch.datagrams) {
                               taken.texts.emplace_back(
                                   reinterpret_cast<const char*>(d.buffer.data()), d.length);
                           }
                           got = std::move(taken);
                       });
        io.restart();
        io.poll();
        return got;
    };

    const auto batch = step();
    ASSERT_TRUE(batch) << "the first call waited";
    EXPECT_EQ(batch->texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(batch->error) << batch->error.message();

    const auto reset = step();
    ASSERT_TRUE(reset) << "the call after the batch waited for the socket with a reset held";
    EXPECT_TRUE(reset->texts.empty());
    EXPECT_EQ(reset->error, asio::error::connection_reset);

    // Now the socket is empty: the call waits (as the one above would have).
    EXPECT_FALSE(step());
    socket.close();
    io.restart();
    io.run();
}

}  // namespace
