#include <exception>
#include <memory>
#include <optional>

#include "forwarder/failure_pause.hpp"
#include "forwarder/net_text.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "log/log.hpp"
#include "platform/private_socket.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::tcp;

// The listening socket and the pause timer, shared with the token's callback so
// that a close posted to the listener's strand never touches freed sockets.
struct TcpListener {
    TcpListener(tcp::acceptor a, const asio::any_io_executor& ex)
        : acceptor(std::move(a)), pause(ex) {}

    void stop() {
        stopping = true;
        std::error_code ignored;
        acceptor.close(ignored);
        pause.cancel();
    }

    tcp::acceptor acceptor;
    asio::steady_timer pause;
    bool stopping = false;  // touched only on the listener's strand
};

// The listener's address in optional-value form: Some(127.0.0.1:8080), or None.
std::string local_text(const tcp::acceptor& acceptor) {
    std::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return "None";
    return "Some(" + endpoint_text(local) + ")";
}

// The accepted connection's socket, made before the accept: made inside it, a
// failure would be thrown where nothing can catch it. A failure counts as a failed
// accept.
std::optional<tcp::socket> make_socket(asio::io_context& worker) {
    std::optional<tcp::socket> made;
    try {
        made.emplace(worker);
    } catch (const std::exception&) {
    }
    return made;
}

}  // namespace

asio::awaitable<void> run_tcp_listener(runtime::Runtime& rt, tcp::acceptor acceptor,
                                       std::string target, runtime::CancellationToken cancel,
                                       SharedStats stats, std::uint32_t max_connections,
                                       std::chrono::steady_clock::duration connect_timeout) {
    const std::string local = local_text(acceptor);
    log::info("kavlion::forwarder", "TCP 监听启动: {}", local);

    const auto strand = co_await asio::this_coro::executor;
    const auto listener = std::make_shared<TcpListener>(std::move(acceptor), strand);
    // The token closes the listener on its strand; the loop sees `stopping` after
    // every wait and before every accept.
    auto registration = cancel.on_cancel(
        [listener, strand] { asio::post(strand, [listener] { listener->stop(); }); });

    unsigned failures_in_a_row = 0;
    tcp::endpoint peer;
    while (true) {
        if (listener->stopping) break;
        // Each connection goes to the next worker, with its socket on that worker.
        asio::io_context& worker = rt.next_io();
        std::optional<tcp::socket> made = make_socket(worker);
        if (!made) {
            co_await pause_after_failure(listener->pause, ++failures_in_a_row);
            continue;
        }
        tcp::socket client = std::move(*made);
        const std::error_code error =
            co_await platform::accept_private(listener->acceptor, client, peer);
        if (listener->stopping) break;
        if (error) {
            co_await pause_after_failure(listener->pause, ++failures_in_a_row);
            continue;
        }
        failures_in_a_row = 0;

        // The value before the addition decides: the rule's UDP sessions change
        // the same counter at the same time.
        const auto before = stats->active_conns.fetch_add(1, std::memory_order_relaxed);
        if (before < max_connections) {
            stats->total_conns.fetch_add(1, std::memory_order_relaxed);
            std::string own_target = target;
            rt.spawn_detached_on(worker, relay_tcp_connection(rt, std::move(client),
                                                              std::move(own_target), cancel,
                                                              stats, connect_timeout));
        } else {
            stats->active_conns.fetch_sub(1, std::memory_order_relaxed);
            log::warn("kavlion::forwarder", "TCP 连接数达到上限，拒绝 {}", endpoint_text(peer));
            std::error_code ignored;
            client.close(ignored);
        }
    }

    log::info("kavlion::forwarder", "TCP 监听停止: {}", local);
}

}  // namespace kavlion::forwarder
