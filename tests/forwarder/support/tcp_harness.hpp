#pragma once

// The test side of TCP forwarding tests: a rule's listener on 127.0.0.1 with a free
// port, and peers (clients, targets) as coroutines on a runtime of their own, each
// run with a time limit so that a fault fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "forwarder/rule_stats.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/runtime.hpp"
#include "support/polling.hpp"

// A namespace of its own: other suites of this binary have helpers of the same names.
namespace kavlion::tcp_test {

using asio::ip::tcp;
using namespace std::chrono_literals;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

inline tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

using test::eventually;
using test::raise_descriptor_limit;

// Runs a test-side coroutine to its end, at most `timeout`; nullopt (and the
// coroutine aborted) when it did not finish in time or failed.
template <typename T>
std::optional<T> run_for(runtime::Runtime& rt, asio::awaitable<T> task,
                         std::chrono::steady_clock::duration timeout = 10s) {
    auto handle = rt.spawn(std::move(task));
    if (!handle.wait_for(timeout)) {
        handle.abort();
        handle.wait_for(5s);
        ADD_FAILURE() << "a peer did not finish within its time limit";
        return std::nullopt;
    }
    if (handle.failed()) {
        ADD_FAILURE() << "a peer ended with an exception";
        return std::nullopt;
    }
    return handle.take_value();
}

inline tcp::acceptor listen_on_loopback(asio::io_context& io, int backlog = 128) {
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.bind(loopback(0));
    acceptor.listen(backlog);
    return acceptor;
}

// A port on 127.0.0.1 that refuses connections: bound but not listening. Kept bound
// while it lives, so that no socket of this machine takes the port meanwhile (a
// connect whose own port is the one it connects to would connect to itself).
struct RefusingPort {
    explicit RefusingPort(asio::io_context& io) : socket(io) {
        socket.open(tcp::v4());
        socket.bind(loopback(0));
        port = socket.local_endpoint().port();
    }
    tcp::socket socket;
    std::uint16_t port = 0;
};

// The TCP side of one running rule: its listener task on 127.0.0.1, its token and
// its counters. Stopping cancels the token and waits for the listener task.
class TcpRule {
public:
    struct Options {
        std::uint32_t max_connections = forwarder::MAX_TCP_CONNECTIONS;
        std::chrono::steady_clock::duration connect_timeout = forwarder::CONNECT_TIMEOUT;
        bool production_defaults = false;  // call with the five parameters start_rule passes
        forwarder::SharedStats stats = nullptr;
    };

    TcpRule(runtime::Runtime& rt, std::string target) : TcpRule(rt, std::move(target), Options{}) {}
    TcpRule(runtime::Runtime& rt, std::string target, Options options)
        : stats(options.stats ? options.stats : std::make_shared<forwarder::RuleStats>()) {
        auto acceptor = listen_on_loopback(rt.io());
        port = acceptor.local_endpoint().port();
        if (options.production_defaults) {
            task = rt.spawn(forwarder::run_tcp_listener(rt, std::move(acceptor), std::move(target),
                                                        cancel, stats));
        } else {
            task = rt.spawn(forwarder::run_tcp_listener(rt, std::move(acceptor), std::move(target),
                                                        cancel, stats, options.max_connections,
                                                        options.connect_timeout));
        }
    }
    ~TcpRule() { stop(); }
    TcpRule(const TcpRule&) = delete;
    TcpRule& operator=(const TcpRule&) = delete;

    tcp::endpoint endpoint() const { return loopback(port); }

    // True when the listener task has ended within the time limit.
    bool stop(std::chrono::steady_clock::duration timeout = 5s) {
        cancel.cancel();
        return task.wait_for(timeout);
    }

    forwarder::SharedStats stats;
    runtime::CancellationToken cancel;
    runtime::TaskHandle<void> task;
    std::uint16_t port = 0;
};

// --- peer coroutines -------------------------------------------------------------

// A connected socket, or nullopt when connecting failed.
inline asio::awaitable<std::optional<tcp::socket>> connect_to(tcp::endpoint endpoint) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec) co_return std::nullopt;
    co_return socket;
}

// Connects a socket opened beforehand; false on failure.
inline asio::awaitable<bool> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    co_return !ec;
}

// Opens `count` connections one after another; false at the first failure.
inline asio::awaitable<bool> connect_many(tcp::endpoint endpoint, std::size_t count,
                                          std::vector<tcp::socket>& sockets) {
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < count; ++i) {
        auto& socket = sockets.emplace_back(ex);
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

// Accepts until its task is aborted, keeping every connection in `accepted`, which
// only this coroutine touches while it runs; `count` lets tests watch progress.
inline asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::vector<tcp::socket>& accepted,
                                        std::atomic<std::size_t>& count) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (ec) continue;
        accepted.push_back(std::move(socket));
        ++count;
    }
}

inline asio::awaitable<std::optional<tcp::socket>> accept_from(tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
}

// The same from the test's thread, within a time limit.
inline std::optional<tcp::socket> connect_now(runtime::Runtime& peers, tcp::endpoint endpoint) {
    auto result = run_for(peers, connect_to(endpoint));
    if (!result) return std::nullopt;
    return std::move(*result);
}
inline std::optional<tcp::socket> accept_now(runtime::Runtime& peers, tcp::acceptor& acceptor) {
    auto result = run_for(peers, accept_from(acceptor));
    if (!result) return std::nullopt;
    return std::move(*result);
}

inline asio::awaitable<bool> write_text(tcp::socket& socket, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    co_return !ec;
}

// Reads exactly `count` bytes; what arrived before an error or end of stream otherwise.
inline asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t count) {
    std::string text(count, '\0');
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(text), use_tuple);
    text.resize(n);
    co_return text;
}

struct ReadToEnd {
    std::string text;
    std::error_code end;  // eof for a clean end of stream
};

inline asio::awaitable<ReadToEnd> read_to_end(tcp::socket& socket) {
    ReadToEnd result;
    char buffer[4096];
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        result.text.append(buffer, n);
        if (ec) {
            result.end = ec;
            break;
        }
    }
    co_return result;
}

// Whether the peer closed or reset the connection (as opposed to sending data).
inline asio::awaitable<bool> sees_closed(tcp::socket& socket) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_return ec&& n == 0;
}

}  // namespace kavlion::tcp_test
