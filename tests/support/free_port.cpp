#include "support/free_port.hpp"

#include <asio.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace kavlion::test {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The ports handed out, and their claims, 10000 ports above them.
constexpr std::uint16_t FIRST_PORT = 10000;
constexpr std::uint16_t PORT_COUNT = 10000;
constexpr std::uint16_t CLAIM_OFFSET = PORT_COUNT;

const asio::ip::address_v4 LOOPBACK = asio::ip::address_v4::loopback();

struct Claims {
    std::mutex mutex;
    asio::io_context io;
    std::vector<tcp::socket> held;  // until the process ends
    std::uint16_t next = 0;         // the offset into the range where the search goes on
};

Claims& claims() {
    // Never destroyed: a claim lasts as long as the process, test statics included.
    static auto* const claims = [] {
        auto* made = new Claims;
        // Processes that start together begin their searches at different places.
        std::random_device seed;
        made->next = static_cast<std::uint16_t>(
            (seed() ^ std::chrono::steady_clock::now().time_since_epoch().count()) % PORT_COUNT);
        return made;
    }();
    return *claims;
}

// A plain bind (no address reuse) fails while another socket holds the port.
bool bind_plain(tcp::socket& socket, std::uint16_t port) {
    std::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind({LOOPBACK, port}, ec);
    return !ec;
}

bool free_now(std::uint16_t port) {
    asio::io_context io;
    std::error_code ec;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind({LOOPBACK, port}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    udp::socket datagrams(io);
    datagrams.open(udp::v4(), ec);
    if (!ec) datagrams.bind({LOOPBACK, port}, ec);
    return !ec;
}

}  // namespace

std::uint16_t free_port() {
    auto& state = claims();
    std::lock_guard lock(state.mutex);
    for (std::uint16_t tried = 0; tried < PORT_COUNT; ++tried) {
        const auto port = static_cast<std::uint16_t>(FIRST_PORT + state.next);
        state.next = static_cast<std::uint16_t>((state.next + 1) % PORT_COUNT);
        tcp::socket claim(state.io);
        if (!bind_plain(claim, port + CLAIM_OFFSET)) continue;  // another process's
        if (!free_now(port)) continue;  // taken by something that does not claim
        state.held.push_back(std::move(claim));
        return port;
    }
    return 0;  // a rule on port 0 fails the test that asked
}

}  // namespace kavlion::test
