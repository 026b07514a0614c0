#pragma once

// Plain UDP peers on 127.0.0.1 for the UDP suites: clients and targets that send
// and wait for datagrams with a time limit, outside the runtime under test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio.hpp>

#include "support/free_port.hpp"
#include "support/polling.hpp"

namespace kavlion::test {

using asio::ip::udp;
using namespace std::chrono_literals;

inline const asio::ip::address_v4 LOOPBACK = asio::ip::address_v4::loopback();

// Whether a UDP socket can be bound on 127.0.0.1:`port` right now.
inline bool udp_port_free(std::uint16_t port) {
    asio::io_context io;
    udp::socket probe(io, udp::v4());
    std::error_code ec;
    probe.bind(udp::endpoint(LOOPBACK, port), ec);
    return !ec;
}

struct Datagram {
    std::string data;
    udp::endpoint from;
};

// A UDP socket bound on 127.0.0.1 (port chosen by the system unless given).
class UdpPeer {
  public:
    explicit UdpPeer(asio::io_context& io, std::uint16_t port = 0)
        : socket_(io, udp::endpoint(LOOPBACK, port)) {
        socket_.non_blocking(true);
    }

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    std::uint16_t port() const { return endpoint().port(); }

    void send_to(std::string_view data, const udp::endpoint& to) {
        socket_.send_to(asio::buffer(data.data(), data.size()), to);
    }

    // The next datagram, or nullopt after `timeout`. Polls, so that no test thread
    // ever blocks without a limit.
    std::optional<Datagram> receive(std::chrono::steady_clock::duration timeout = 3s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::string buffer(65536, '\0');
        while (true) {
            udp::endpoint from;
            std::error_code ec;
            const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            if (!ec) {
                buffer.resize(n);
                return Datagram{std::move(buffer), from};
            }
            // Errors other than an empty socket (a reset reported on Windows) are
            // passed over like one.
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }

    void close() { socket_.close(); }

  private:
    udp::socket socket_;
};

}  // namespace kavlion::test
