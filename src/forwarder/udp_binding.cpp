/*
 * Binds a rule's IPv4 UDP socket, gives each other worker its own copy of the port, then resolves
 * the target and keeps its first IPv4 address. A socket-address literal skips the lookup. Any
 * other name is resolved on the blocking pool, and the answer comes back through a one-shot
 * channel under a time limit. Every failure after the bind closes the socket and all copies before
 * the error is returned.
 */
#include "forwarder/udp_binding.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "forwarder/net_text.hpp"
#include "platform/private_socket.hpp"
#include "runtime/oneshot.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::udp;

// The target's addresses in the resolver's order, or the cause of the failure.
using UdpResolved = std::expected<std::vector<udp::endpoint>, std::string>;

// Runs on a thread of the blocking pool: the system resolver blocks.
UdpResolved resolve_udp_blocking(asio::io_context& io, const std::string& host,
                                 std::uint16_t port) {
    udp::resolver resolver(io);
    std::error_code ec;
    // No address-configured filter: a machine with loopback alone must still
    // resolve names to loopback addresses.
    const auto results =
        resolver.resolve(host, std::to_string(port), udp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(io_error_text(ec));
    std::vector<udp::endpoint> endpoints;
    // Kept in the resolver's order. An empty answer yields an empty vector, which bind_udp_rule
    // then reports as having no usable address.
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
}

// Nullopt when the resolver has not answered within `timeout`. The answer comes
// through a one-shot channel, so that the wait ends on time however long the lookup
// takes; a late answer is dropped.
asio::awaitable<std::optional<UdpResolved>> resolve_target(
    runtime::Runtime& rt, const std::string& target, std::chrono::steady_clock::duration timeout) {
    if (auto literal = parse_target_endpoint<udp>(target)) {
        co_return std::vector<udp::endpoint>{*literal};
    }
    const auto colon = target.rfind(':');
    // With no colon, or a colon at 0 (":53", an empty host), there is no host to resolve.
    if (colon == std::string::npos || colon == 0) {
        co_return UdpResolved(std::unexpected(std::string("invalid socket address")));
    }
    const auto port = model::parse_port(std::string_view(target).substr(colon + 1));
    if (!port) co_return UdpResolved(std::unexpected(std::string("invalid port value")));
    auto [sender, receiver] = runtime::Oneshot<UdpResolved>::create();
    // The host, port and sender are captured by value or moved, because the job may still run on a
    // pool thread after a timeout has ended this coroutine.
    auto job = [&io = rt.io(), host = target.substr(0, colon), port = *port,
                sender = std::move(sender)]() mutable {
        sender.send(resolve_udp_blocking(io, host, port));
    };
    rt.blocking_pool().submit(std::move(job));
    co_return co_await receiver.receive_for(timeout);
}

}  // namespace

asio::awaitable<core::Result<UdpBinding>> bind_udp_rule(
    runtime::Runtime& rt, const model::SocketAddressV4& listen, const std::string& target,
    std::chrono::steady_clock::duration resolve_timeout) {
    auto socket = std::make_shared<udp::socket>(rt.io());
    // The listen address is given as a host-order integer, which is what address_v4 takes.
    const udp::endpoint local(asio::ip::address_v4(listen.ip_host_order()), listen.port);
    std::error_code ec;
    platform::open_private(*socket, udp::v4(), ec);
    if (!ec) socket->bind(local, ec);
    if (ec) {
        co_return std::unexpected(
            core::ErrorChain(io_error_text(ec))
                .context(fmt::format("UDP bind {} failed", listen.to_string())));
    }

    // The copies go to every worker except the one whose context already runs the original socket.
    // The contexts are compared by address.
    const auto& home = socket->get_executor().context();
    std::vector<asio::io_context*> others;
    for (std::size_t i = 0; i < rt.worker_count(); ++i) {
        if (&rt.worker_io(i) != &home) others.push_back(&rt.worker_io(i));
    }
    std::vector<SharedUdpSocket> copies;
    for (auto& copy : platform::share_udp_port(*socket, others)) {
        copies.push_back(std::make_shared<udp::socket>(std::move(copy)));
    }
    // Close errors go into the shared `ec` and are ignored.
    const auto close_all = [&] {
        socket->close(ec);
        for (const auto& copy : copies) copy->close(ec);
    };

    auto answer = co_await resolve_target(rt, target, resolve_timeout);
    if (!answer) {
        close_all();
        co_return core::fail(fmt::format("解析 UDP 目标 {} 超时", target));
    }
    UdpResolved& resolved = *answer;
    if (!resolved) {
        close_all();
        co_return std::unexpected(core::ErrorChain(std::move(resolved.error()))
                                      .context(fmt::format("解析 UDP 目标 {} 失败", target)));
    }
    for (const auto& endpoint : *resolved) {
        if (endpoint.address().is_v4()) {
            co_return UdpBinding{std::move(socket), endpoint, std::move(copies)};
        }
    }
    close_all();
    co_return core::fail(fmt::format("UDP 目标 {} 没有可用地址", target));
}

}  // namespace kavlion::forwarder
