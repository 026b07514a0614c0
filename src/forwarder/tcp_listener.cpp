#include <exception>
#include <memory>
#include <optional>

#include "forwarder/failure_pause.hpp"
#include "forwarder/net_text.hpp"
#include "forwarder/task_set.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "log/log.hpp"
#include "platform/private_socket.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::tcp;

// A listening socket and its pause timer, shared with the token's callback so that
// a close posted to the accepting strand never touches freed sockets.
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
    bool stopping = false;  // touched only on the accepting strand
};

// What every accepting loop of a rule shares.
struct Admission {
    runtime::Runtime& rt;
    std::string target;
    runtime::CancellationToken cancel;
    SharedStats stats;
    std::uint32_t max_connections;
    std::chrono::steady_clock::duration connect_timeout;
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

// Accepts on `acceptor` until the token is cancelled and starts one connection
// task per admitted client: on the next worker in turn when `hand_over`, else on
// this loop's own worker, which then relays what it accepted without waking
// another thread.
asio::awaitable<void> accept_loop(const Admission& a, tcp::acceptor acceptor, bool hand_over) {
    const auto strand = co_await asio::this_coro::executor;
    const auto listener = std::make_shared<TcpListener>(std::move(acceptor), strand);
    // The token closes the listener on its strand; the loop sees `stopping` after
    // every wait and before every accept.
    auto registration = a.cancel.on_cancel(
        [listener, strand] { asio::post(strand, [listener] { listener->stop(); }); });

    unsigned failures_in_a_row = 0;
    tcp::endpoint peer;
    while (true) {
        if (listener->stopping) break;
        // The connection's socket belongs to the worker that relays it.
        asio::io_context& worker = hand_over ? a.rt.next_io() : a.rt.io();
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

        // The value before the addition decides: the rule's UDP sessions and its
        // other accepting loops change the same counter at the same time.
        const auto before = a.stats->active_conns.fetch_add(1, std::memory_order_relaxed);
        if (before < a.max_connections) {
            a.stats->total_conns.fetch_add(1, std::memory_order_relaxed);
            a.rt.spawn_detached_on(worker, relay_tcp_connection(a.rt, std::move(client), a.target,
                                                                a.cancel, a.stats,
                                                                a.connect_timeout));
        } else {
            a.stats->active_conns.fetch_sub(1, std::memory_order_relaxed);
            log::warn("kavlion::forwarder", "TCP 连接数达到上限，拒绝 {}", endpoint_text(peer));
            std::error_code ignored;
            client.close(ignored);
        }
    }
}

// A loop of its own on a worker other than the listener's, on a copy of the
// listening socket, keeping `a` alive while it runs.
asio::awaitable<void> accept_on_worker(std::shared_ptr<const Admission> a, tcp::acceptor copy) {
    co_await accept_loop(*a, std::move(copy), false);
}

}  // namespace

asio::awaitable<void> run_tcp_listener(runtime::Runtime& rt, tcp::acceptor acceptor,
                                       std::string target, runtime::CancellationToken cancel,
                                       SharedStats stats, std::uint32_t max_connections,
                                       std::chrono::steady_clock::duration connect_timeout) {
    const std::string local = local_text(acceptor);
    log::info("kavlion::forwarder", "TCP 监听启动: {}", local);

    const auto admission = std::make_shared<const Admission>(Admission{
        rt, std::move(target), std::move(cancel), std::move(stats), max_connections,
        connect_timeout});
    // Where the system allows it, every worker accepts on the port itself, so that a
    // new connection costs no hand-over from the listener's thread to the one that
    // relays it. Otherwise the listener alone accepts and hands each connection to
    // the next worker in turn.
    TaskSet others;
    asio::io_context& own = rt.io();
    for (std::size_t i = 0; i < rt.worker_count(); ++i) {
        asio::io_context& worker = rt.worker_io(i);
        if (&worker == &own) continue;
        auto copy = platform::share_listener(acceptor, worker);
        if (!copy) continue;
        others.add(rt.spawn_on(worker, accept_on_worker(admission, std::move(*copy))));
    }
    co_await accept_loop(*admission, std::move(acceptor), others.empty());
    // The port is free once the last copy is closed.
    co_await others.join_all();

    log::info("kavlion::forwarder", "TCP 监听停止: {}", local);
}

}  // namespace kavlion::forwarder
