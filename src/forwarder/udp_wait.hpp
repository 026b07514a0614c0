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

// Waits for the next datagram on a socket whose waiting datagrams are taken in
// batches: the error, and how many datagrams the wait itself received into `first`.
// On Linux a readiness wait that receives nothing; on Windows a receive, as a
// readiness wait there goes through a select() thread that serves 1024 sockets at
// most. `connected`: the socket's peer is fixed, `first.peer` is left alone.
inline asio::awaitable<std::pair<std::error_code, std::size_t>> wait_for_datagram(
    asio::ip::udp::socket& socket, platform::DatagramSlot& first, bool connected) {
#ifdef _WIN32
    const auto space = asio::buffer(first.buffer.data(), first.buffer.size());
    std::error_code error;
    std::size_t n = 0;
    if (connected) {
        std::tie(error, n) = co_await socket.async_receive(space, use_tuple);
    } else {
        std::tie(error, n) = co_await socket.async_receive_from(space, first.peer, use_tuple);
    }
    if (error) co_return std::pair{error, std::size_t{0}};
    first.length = n;
    co_return std::pair{error, std::size_t{1}};
#else
    (void)first;
    (void)connected;
    auto [error] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, use_tuple);
    co_return std::pair{error, std::size_t{0}};
#endif
}

// A socket's waiting datagrams taken a batch at a time, waiting for the socket only
// once a batch has found it empty, so that a busy socket costs one call and no
// wake-up per batch.
class BatchReceiver {
  public:
    // The error and the number of datagrams taken into `slots`. None without an error
    // when a wait ended before anything was received: the caller looks at its stop,
    // then asks again. `receiving` is true while the call waits, so that a stop knows
    // to cancel the socket's wait.
    asio::awaitable<std::pair<std::error_code, std::size_t>> next(
        asio::ip::udp::socket& socket, std::span<platform::DatagramSlot> slots, bool connected,
        bool& receiving) {
        std::error_code error = asio::error::would_block;
        std::size_t n = 0;
        if (!empty_) n = platform::receive_datagrams(socket, slots, error, held_);
        empty_ = n > 0 && n < slots.size() && !held_.error;
        if (n == 0 && error == asio::error::would_block) {
            receiving = true;
            std::tie(error, n) = co_await wait_for_datagram(socket, slots[0], connected);
            receiving = false;
        }
        co_return std::pair{error, n};
    }

  private:
    bool empty_ = false;  // the last batch emptied the socket
    platform::HeldReceiveFailure held_;
};

}  // namespace kavlion::forwarder
