#include "forwarder/rule_start.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "forwarder/net_text.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "forwarder/udp_binding.hpp"
#include "forwarder/udp_listener.hpp"
#include "platform/listen_socket.hpp"
#include "platform/private_socket.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::tcp;

// The rule's TCP listener, listening with a backlog of 128. Opened by hand: the
// acceptor's constructor would set address reuse on every system, and only Linux
// needs it (a stopped busy rule could not start again for a minute).
core::Result<tcp::acceptor> bind_tcp_listener(asio::io_context& io,
                                              const model::SocketAddressV4& listen) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint local(asio::ip::address_v4(listen.ip_host_order()), listen.port);
    std::error_code ec;
    platform::open_private(acceptor, tcp::v4(), ec);
    if (!ec) platform::allow_listen_after_time_wait(static_cast<std::intptr_t>(acceptor.native_handle()));
    if (!ec) acceptor.bind(local, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return core::fail(io_error_text(ec));
    return acceptor;
}

}  // namespace

core::ErrorChain tcp_bind_context(core::ErrorChain error, const model::SocketAddressV4& listen) {
    return std::move(error).context(fmt::format("TCP bind {} failed", listen.to_string()));
}

asio::awaitable<core::Result<RunningRule>> start_rule(runtime::Runtime& rt,
                                                      const model::Rule& rule) {
    RunningRule running{{}, runtime::CancellationToken(), std::make_shared<RuleStats>()};
    const std::string target(core::trim_unicode(rule.target));

    // Everything is bound before anything is started; on failure the sockets bound
    // so far close as they go out of scope.
    std::optional<tcp::acceptor> tcp_listener;
    if (model::has_tcp(rule.protocol)) {
        auto bound = bind_tcp_listener(rt.io(), rule.listen);
        if (!bound)
            co_return std::unexpected(tcp_bind_context(std::move(bound.error()), rule.listen));
        tcp_listener.emplace(std::move(*bound));
    }
    std::optional<UdpBinding> udp_binding;
    if (model::has_udp(rule.protocol)) {
        auto bound = co_await bind_udp_rule(rt, rule.listen, target);
        if (!bound) co_return std::unexpected(std::move(bound.error()));
        udp_binding.emplace(std::move(*bound));
    }

    if (tcp_listener) {
        running.tasks.push_back(rt.spawn(
            run_tcp_listener(rt, std::move(*tcp_listener), target, running.cancel, running.stats)));
    }
    if (udp_binding) {
        running.tasks.push_back(
            rt.spawn(run_udp_listener(rt, std::move(*udp_binding), running.cancel, running.stats)));
    }
    co_return running;
}

asio::awaitable<void> RunningRule::stop(std::chrono::steady_clock::duration per_task) && {
    cancel.cancel();
    auto handles = std::move(tasks);
    tasks.clear();
    for (const auto& task : handles) {
        if (!co_await task.join_for(per_task)) task.abort();
    }
    stats.reset();
}

asio::awaitable<void> stop_all_rules(RunningMap& running_map) {
    RunningMap stopping = std::move(running_map);
    running_map.clear();
    for (auto& [id, rule] : stopping) co_await std::move(rule).stop();
}

}  // namespace kavlion::forwarder
