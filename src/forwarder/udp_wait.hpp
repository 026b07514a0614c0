#pragma once

#include <cstddef>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio.hpp>

#include "forwarder/use_tuple.hpp"
#include "platform/datagram_batch.hpp"

namespace kavlion::forwarder {

// One socket operation that a stop may end: only that operation, so that others on
// the same socket (a session's reply waiting for room in the listener socket's send
// buffer, a send of the listener on a session's upstream socket) are left to
// complete. Touched only on the strand of the task that waits.
class StoppableWait {
  public:
    // The completion token for the operation; `pending` is true until it completes.
    auto token() {
        pending_ = true;
        return asio::bind_cancellation_slot(signal_.slot(), use_tuple);
    }
    void done() { pending_ = false; }
    void stop() {
        if (pending_) signal_.emit(asio::cancellation_type::all);
    }

  private:
    asio::cancellation_signal signal_;
    bool pending_ = false;
};

// Waits for the next datagram on a socket whose waiting datagrams are taken in
// batches: the error, and how many datagrams the wait itself received into `into`.
// On Linux a readiness wait that receives nothing; on Windows a receive, as a
// readiness wait there goes through a select() thread that serves 1024 sockets at
// most. `connected`: the socket's peer is fixed, `into.peer` is left alone.
inline asio::awaitable<std::pair<std::error_code, std::size_t>> wait_for_datagram(
    asio::ip::udp::socket& socket, platform::DatagramSlot& into, bool connected,
    StoppableWait& wait) {
#ifdef _WIN32
    const auto space = asio::buffer(into.buffer.data(), into.buffer.size());
    std::error_code error;
    std::size_t n = 0;
    if (connected) {
        std::tie(error, n) = co_await socket.async_receive(space, wait.token());
    } else {
        std::tie(error, n) = co_await socket.async_receive_from(space, into.peer, wait.token());
    }
    wait.done();
    if (error) co_return std::pair{error, std::size_t{0}};
    into.length = n;
    co_return std::pair{error, std::size_t{1}};
#else
    (void)into;
    (void)connected;
    auto [error] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, wait.token());
    wait.done();
    co_return std::pair{error, std::size_t{0}};
#endif
}

// What one step of a BatchReceiver took: the error, and the datagrams received,
// either in the batch's slots or in the wait's own slot.
struct ReceivedBatch {
    std::error_code error;
    std::span<platform::DatagramSlot> datagrams;
    bool full = false;  // the batch's slots were all filled: more may be waiting
};

// The system's receive of a batch (platform::receive_datagrams); tests put a scripted
// receive in its place.
struct SystemBatchReceive {
    std::size_t operator()(asio::ip::udp::socket& socket, std::span<platform::DatagramSlot> slots,
                           std::error_code& ec, platform::HeldReceiveFailure& held) const {
        return platform::receive_datagrams(socket, slots, ec, held);
    }
};

// A socket's waiting datagrams taken a batch at a time, waiting for the socket only
// once a batch has found it empty, so that a busy socket costs one call and no
// wake-up per batch. A caller that got a full batch yields before it asks again, so
// that a socket that never empties does not keep the worker thread for itself.
template <typename Receive = SystemBatchReceive>
class BasicBatchReceiver {
  public:
    BasicBatchReceiver() = default;
    explicit BasicBatchReceiver(Receive receive) : receive_(std::move(receive)) {}

    // `slots` are used only before the call's first suspension; `wait_slot` holds
    // what the wait itself received, so it must stay the caller's across the wait.
    // No datagram and no error when a wait ended before anything was received: the
    // caller looks at its stop, then asks again.
    asio::awaitable<ReceivedBatch> next(asio::ip::udp::socket& socket,
                                        std::span<platform::DatagramSlot> slots,
                                        platform::DatagramSlot& wait_slot, bool connected,
                                        StoppableWait& wait) {
        std::error_code error = asio::error::would_block;
        std::size_t n = 0;
        if (!empty_) n = receive_(socket, slots, error, held_);
        empty_ = n > 0 && n < slots.size() && !held_.error;
        if (n > 0 || error != asio::error::would_block) {
            co_return ReceivedBatch{error, slots.first(n), n == slots.size()};
        }
        std::tie(error, n) = co_await wait_for_datagram(socket, wait_slot, connected, wait);
        co_return ReceivedBatch{error, std::span(&wait_slot, n), false};
    }

  private:
    [[no_unique_address]] Receive receive_;
    bool empty_ = false;  // the last batch emptied the socket
    platform::HeldReceiveFailure held_;
};

using BatchReceiver = BasicBatchReceiver<>;

}  // namespace kavlion::forwarder
