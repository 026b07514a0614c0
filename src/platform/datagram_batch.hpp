#pragma once

// Several datagrams per system call where the system offers it (recvmmsg and
// sendmmsg on Linux), so that a busy UDP socket costs one call and one wake-up per
// batch rather than per datagram; elsewhere one call per datagram behind the same
// interface.

#include <cstddef>
#include <span>
#include <system_error>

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

// Receives, without waiting, what is waiting on the non-blocking `socket`: one
// datagram into each slot, in arrival order, up to MAX_DATAGRAM_BATCH. The number
// of slots filled; 0 with `ec` set when the first receive failed (would_block when
// nothing was waiting). A failure after the first datagram ends the batch early
// and is left for the next call.
std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<DatagramSlot> slots,
                              std::error_code& ec);

// Sends each slot's first `length` bytes to its `peer`, in order, without waiting,
// up to MAX_DATAGRAM_BATCH. The number sent before the first failure, which is
// left in `ec` (would_block when the send buffer is full).
std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const DatagramSlot> slots,
                           std::error_code& ec);

// The same on a connected socket: every datagram goes to its peer, `peer` is not used.
std::size_t send_datagrams_connected(asio::ip::udp::socket& socket,
                                     std::span<const DatagramSlot> slots, std::error_code& ec);

}  // namespace kavlion::platform
