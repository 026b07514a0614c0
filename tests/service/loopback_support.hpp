#pragma once

// Rules on loopback, an echo target and round trips through a forwarded port: what the
// service's tests, in-process and as processes, forward through (free ports come from
// support/free_port.hpp).

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "model/rule.hpp"
#include "support/free_port.hpp"

namespace kavlion::test {

inline model::Rule make_rule(std::string name, model::Protocol protocol, std::uint16_t port,
                             bool enabled = true, std::string target = "127.0.0.1:9") {
    model::Rule rule;
    rule.id = model::RuleId::generate().value();
    rule.name = std::move(name);
    rule.protocol = protocol;
    rule.listen = {{127, 0, 0, 1}, port};
    rule.target = std::move(target);
    rule.enabled = enabled;
    return rule;
}

// Echoes TCP streams and UDP datagrams on loopback while it lives.
class EchoServer {
  public:
    EchoServer()
        : tcp_(io_, {asio::ip::address_v4::loopback(), 0}),
          udp_(io_, {asio::ip::address_v4::loopback(), 0}) {
#ifdef _WIN32
        // Not inherited: a program a test starts would hold the sockets open, and the end of
        // the io_context waits for the pending accept and receive, which complete only once
        // the sockets are closed in every process.
        const SOCKET sockets[] = {tcp_.native_handle(), udp_.native_handle()};
        for (const SOCKET s : sockets) {
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
#endif
        accept();
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::string tcp_target() const {
        return "127.0.0.1:" + std::to_string(tcp_.local_endpoint().port());
    }
    std::string udp_target() const {
        return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port());
    }

  private:
    void accept() {
        tcp_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
            echo(s, std::make_shared<std::array<char, 1024>>());
            accept();
        });
    }
    void echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 1024>> b) {
        s->async_read_some(asio::buffer(*b), [this, s, b](std::error_code ec, std::size_t n) {
            if (ec) return;
            asio::async_write(*s, asio::buffer(*b, n),
                              [this, s, b](std::error_code e, std::size_t) {
                                  if (!e) echo(s, b);
                              });
        });
    }
    void receive() {
        udp_.async_receive_from(asio::buffer(datagram_), peer_,
                                [this](std::error_code ec, std::size_t n) {
                                    if (ec) return;
                                    std::error_code ignored;
                                    udp_.send_to(asio::buffer(datagram_, n), peer_, 0, ignored);
                                    receive();
                                });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor tcp_;
    asio::ip::udp::socket udp_;
    asio::ip::udp::endpoint peer_;
    std::array<char, 1024> datagram_{};
    std::thread thread_;
};

// Sends `message` on a new connection to the port and reads as many bytes back; what came
// back ("" when nothing could connect). Bounded: the socket gives up after `limit`.
inline std::string tcp_round_trip(std::uint16_t port, const std::string& message,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::string reply(message.size(), '\0');
    std::size_t got = 0;
    socket.async_connect({asio::ip::address_v4::loopback(), port}, [&](std::error_code ec) {
        if (ec) return;
        // Read while writing: a message larger than the buffers on the way would otherwise
        // wait for a read that starts only once it is all written.
        asio::async_write(socket, asio::buffer(message), [](std::error_code, std::size_t) {});
        asio::async_read(socket, asio::buffer(reply),
                         [&](std::error_code, std::size_t n) { got = n; });
    });
    io.run_for(limit);
    reply.resize(got);
    return reply;
}

// Sends `message` as a datagram to the port and waits for one back, a few times, since
// datagrams may be lost; the first answer ("" when none came). Bounded per attempt.
inline std::string udp_round_trip(std::uint16_t port, const std::string& message,
                                  int attempts = 5,
                                  std::chrono::milliseconds per_attempt = std::chrono::seconds(2)) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    std::array<char, 2048> buffer{};
    std::string answer;
    for (int attempt = 0; attempt < attempts && answer.empty(); ++attempt) {
        std::error_code ignored;
        socket.send_to(asio::buffer(message), {asio::ip::address_v4::loopback(), port}, 0,
                       ignored);
        socket.async_receive(asio::buffer(buffer), [&](std::error_code ec, std::size_t n) {
            if (!ec) answer.assign(buffer.data(), n);
        });
        io.restart();
        if (io.run_for(per_attempt) == 0) {
            socket.cancel(ignored);
            io.run();  // the cancelled receive completes
        }
    }
    return answer;
}

}  // namespace kavlion::test
