#include "platform/datagram_batch.hpp"

#include <algorithm>

namespace kavlion::platform {

// Windows has no call for several datagrams at once on a plain socket: one
// non-blocking call per datagram. A reset (the port-unreachable report of an earlier
// send) is reported once, by the call that meets it, so one that follows datagrams
// is held for the next receive.

std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<DatagramSlot> slots,
                              std::error_code& ec, HeldReceiveFailure& held) {
    const auto receive_one = [&socket](DatagramSlot& slot, std::error_code& error) {
        slot.length = socket.receive_from(asio::buffer(slot.buffer.data(), slot.buffer.size()),
                                          slot.peer, 0, error);
    };
    return receive_one_at_a_time(receive_one, slots, ec, held);
}

std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const DatagramSlot> slots,
                           std::error_code& ec) {
    ec.clear();
    const std::size_t count = std::min(slots.size(), MAX_DATAGRAM_BATCH);
    std::size_t n = 0;
    while (!ec && n < count) {
        const auto& slot = slots[n];
        socket.send_to(asio::buffer(slot.buffer.data(), slot.length), slot.peer, 0, ec);
        if (!ec) ++n;
    }
    return n;
}

std::size_t send_datagrams_connected(asio::ip::udp::socket& socket,
                                     std::span<const DatagramSlot> slots, std::error_code& ec) {
    ec.clear();
    const std::size_t count = std::min(slots.size(), MAX_DATAGRAM_BATCH);
    std::size_t n = 0;
    while (!ec && n < count) {
        socket.send(asio::buffer(slots[n].buffer.data(), slots[n].length), 0, ec);
        if (!ec) ++n;
    }
    return n;
}

}  // namespace kavlion::platform
