/*
 * Moves batches of UDP datagrams through a socket with one non-blocking system call each way. On
 * receipt, each slot's length is filled and its peer is trimmed to the address the kernel wrote.
 * On sending, the length gives the bytes to send, and the peer is the destination unless the
 * socket is connected. At most MAX_DATAGRAM_BATCH slots are handled per call, and the returned
 * count says how many.
 */
#include "platform/datagram_batch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/linux/socket_error.hpp"

namespace kavlion::platform {

// A failure after the first datagram stays with the socket, and recvmmsg reports it
// on the next call: nothing is held here.
std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<DatagramSlot> slots,
                              std::error_code& ec, HeldReceiveFailure&) {
    ec.clear();
    // Slots beyond the batch limit are left untouched, and the returned count shows that.
    const std::size_t count = std::min(slots.size(), MAX_DATAGRAM_BATCH);
    std::array<mmsghdr, MAX_DATAGRAM_BATCH> messages{};
    std::array<iovec, MAX_DATAGRAM_BATCH> vectors{};
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
        messages[i].msg_hdr.msg_name = slots[i].peer.data();
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].peer.capacity());
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = 0;
    do {
        n = ::recvmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(count),
                       MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ec = last_socket_error();
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        auto& slot = slots[static_cast<std::size_t>(i)];
        slot.length = messages[static_cast<std::size_t>(i)].msg_len;
        slot.peer.resize(messages[static_cast<std::size_t>(i)].msg_hdr.msg_namelen);
    }
    return static_cast<std::size_t>(n);
}

namespace {

std::size_t send_batch(asio::ip::udp::socket& socket, std::span<const DatagramSlot> slots,
                       bool with_peers, std::error_code& ec) {
    ec.clear();
    const std::size_t count = std::min(slots.size(), MAX_DATAGRAM_BATCH);
    std::array<mmsghdr, MAX_DATAGRAM_BATCH> messages{};
    std::array<iovec, MAX_DATAGRAM_BATCH> vectors{};
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {slots[i].buffer.data(), slots[i].length};
        if (with_peers) {
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(slots[i].peer.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].peer.size());
        }
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    // sendmmsg may send only part of the batch, so the loop resumes at the first unsent message: 5
    // of 8 sent restarts at index 5 with 3 left.
    while (sent < count) {
        const int n = ::sendmmsg(socket.native_handle(), messages.data() + sent,
                                 static_cast<unsigned>(count - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero sent is reported as a full socket buffer; sent still counts what went out
            // before.
            ec = n < 0 ? last_socket_error() : std::error_code(asio::error::would_block);
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace

std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const DatagramSlot> slots,
                           std::error_code& ec) {
    return send_batch(socket, slots, true, ec);
}

std::size_t send_datagrams_connected(asio::ip::udp::socket& socket,
                                     std::span<const DatagramSlot> slots, std::error_code& ec) {
    return send_batch(socket, slots, false, ec);
}

}  // namespace kavlion::platform
