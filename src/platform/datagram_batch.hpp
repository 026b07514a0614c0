#pragma once

// Several datagrams per system call where the system offers it (recvmmsg and
// sendmmsg on Linux), so that a busy UDP socket costs one call and one wake-up per
// batch rather than per datagram; elsewhere one call per datagram behind the same
// interface.

#include <algorithm>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

#include <asio.hpp>

namespace kavlion::platform {

// The most datagrams one call moves.
inline constexpr std::size_t MAX_DATAGRAM_BATCH = 64;

// One datagram of a batch: its buffer, its length and the address at the other
// end (the sender of a received datagram, the receiver of one to send).
struct DatagramSlot {
    std::span<std::byte> buffer;
    std::size_t length = 0;
    asio::ip::udp::endpoint peer;
};

// A receive failure kept for a socket's next receive: a system that reports a failure
// once, in the call that meets it, loses it when that call ends a batch of datagrams.
// One per socket, kept by whoever receives on it; Linux keeps such a failure itself.
struct HeldReceiveFailure {
    std::error_code error;
};

// Receives, without waiting, what is waiting on the non-blocking `socket`: one
// datagram into each slot, in arrival order, up to MAX_DATAGRAM_BATCH. The number
// of slots filled; 0 with `ec` set when the first receive failed (would_block when
// nothing was waiting). A failure after the first datagram ends the batch early
// and is left for the next call, which answers it before receiving anything; while
// `held` holds one, the socket is not empty.
std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<DatagramSlot> slots,
                              std::error_code& ec, HeldReceiveFailure& held);

// The batch of a system without a call for several datagrams: `receive_one(slot, ec)`
// takes one datagram into `slot`, or fails. A failure after the first datagram is held,
// except would_block, which only says that the socket is empty.
template <typename ReceiveOne>
std::size_t receive_one_at_a_time(ReceiveOne&& receive_one, std::span<DatagramSlot> slots,
                                  std::error_code& ec, HeldReceiveFailure& held) {
    ec = std::exchange(held.error, {});
    if (ec) return 0;
    const std::size_t count = std::min(slots.size(), MAX_DATAGRAM_BATCH);
    std::size_t n = 0;
    while (!ec && n < count) {
        receive_one(slots[n], ec);
        if (!ec) ++n;
    }
    if (n > 0 && ec) {
        if (ec != asio::error::would_block) held.error = ec;
        ec.clear();
    }
    return n;
}

// Sends each slot's first `length` bytes to its `peer`, in order, without waiting,
// up to MAX_DATAGRAM_BATCH. The number sent before the first failure, which is
// left in `ec` (would_block when the send buffer is full).
std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const DatagramSlot> slots,
                           std::error_code& ec);

// The same on a connected socket: every datagram goes to its peer, `peer` is not used.
std::size_t send_datagrams_connected(asio::ip::udp::socket& socket,
                                     std::span<const DatagramSlot> slots, std::error_code& ec);

}  // namespace kavlion::platform
