#include "forwarder/target_connect.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "forwarder/net_text.hpp"
#include "forwarder/use_tuple.hpp"
#include "model/socket_address.hpp"
#include "platform/private_socket.hpp"
#include "runtime/oneshot.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::tcp;

struct TcpResolved {
    std::vector<tcp::endpoint> endpoints;
    std::string error;  // empty when the name resolved
};

// Runs on a thread of the blocking pool: the system resolver blocks.
TcpResolved resolve_tcp_blocking(asio::io_context& io, const std::string& host,
                                 std::uint16_t port) {
    tcp::resolver resolver(io);
    std::error_code ec;
    // No address-configured filter: a machine with loopback alone must still
    // resolve names to loopback addresses.
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return {{}, io_error_text(ec)};
    TcpResolved resolved;
    for (const auto& entry : results) resolved.endpoints.push_back(entry.endpoint());
    return resolved;
}

asio::awaitable<TcpResolved> resolve(runtime::Runtime& rt, std::string host, std::uint16_t port) {
    // The answer comes back through a one-shot channel, so that a cancelled wait
    // returns at once instead of waiting for a slow resolver; a late answer is dropped.
    auto [sender, receiver] = runtime::Oneshot<TcpResolved>::create();
    asio::io_context& io = rt.io();
    rt.blocking_pool().submit(
        [&io, host = std::move(host), port, sender = std::move(sender)]() mutable {
            sender.send(resolve_tcp_blocking(io, host, port));
        });
    auto answer = co_await receiver.receive();
    if (!answer) co_return TcpResolved{{}, "name resolution did not run"};
    co_return std::move(*answer);
}

bool is_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, std::string>> connect_target(runtime::Runtime& rt,
                                                                        const std::string& target) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = parse_target_endpoint<tcp>(target)) {
        endpoints.push_back(*literal);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            co_return std::unexpected(std::string("invalid socket address"));
        }
        const auto port = model::parse_port(std::string_view(target).substr(colon + 1));
        if (!port) co_return std::unexpected(std::string("invalid port value"));
        std::string host = target.substr(0, colon);
        auto resolved = co_await resolve(rt, std::move(host), *port);
        if (is_cancelled(cancellation)) co_return std::unexpected(std::string("cancelled"));
        if (!resolved.error.empty()) co_return std::unexpected(std::move(resolved.error));
        endpoints = std::move(resolved.endpoints);
    }
    co_return co_await connect_first(endpoints);
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_first(
    const std::vector<tcp::endpoint>& endpoints) {
    const auto ex = co_await asio::this_coro::executor;
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (endpoints.empty()) {
        co_return std::unexpected(std::string("could not resolve to any address"));
    }
    std::error_code last;
    for (const auto& endpoint : endpoints) {
        std::optional<tcp::socket> made;
        try {
            made.emplace(ex);
        } catch (const std::system_error& e) {
            last = e.code();
            continue;
        }
        tcp::socket& socket = *made;
        platform::open_private(socket, endpoint.protocol(), last);
        // Set here, the one system call also serves the connect, which would
        // otherwise make the socket non-blocking with a call of its own.
        if (!last) socket.non_blocking(true, last);
        if (last) continue;
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (!ec) co_return std::move(socket);
        last = ec;
        if (is_cancelled(cancellation)) break;
    }
    co_return std::unexpected(io_error_text(last));
}

}  // namespace kavlion::forwarder
