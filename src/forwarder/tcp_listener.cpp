#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include "forwarder/failure_pause.hpp"
#include "forwarder/net_text.hpp"
#include "forwarder/task_set.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "forwarder/worker_load.hpp"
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
    std::shared_ptr<WorkerLoad> load;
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

// Accepts on `acceptor` (on worker `own`) until the token is cancelled and starts
// one connection task per admitted client, on the worker WorkerLoad chooses: most
// often this loop's own, which then costs no wake-up of another thread. With
// `choose_after`, which the other loops on the same port need, the choice is made
// once the connection is there and a connection for another worker is moved
// there; otherwise (a loop alone) before the accept, on the worker's own socket.
asio::awaitable<void> accept_loop(const Admission& a, tcp::acceptor acceptor, std::size_t own,
                                  bool choose_after) {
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
        std::optional<WorkerLoad::Claim> claim;
        if (!choose_after) claim.emplace(a.load->claim(own));
        const std::size_t made_on = claim ? claim->worker() : own;
        std::optional<tcp::socket> made = make_socket(a.rt.worker_io(made_on));
        if (!made) {
            co_await pause_after_failure(listener->pause, ++failures_in_a_row);
            continue;
        }
        tcp::socket client = std::move(*made);
        std::error_code error =
            co_await platform::accept_private(listener->acceptor, client, peer);
        if (listener->stopping) break;
        if (!error && !claim) {
            // Chosen now, as the loops that waited together all saw the same counts.
            claim.emplace(a.load->claim(own));
            if (claim->worker() != own) {
                if (auto moved = platform::move_socket(client, a.rt.worker_io(claim->worker()))) {
                    client = std::move(*moved);
                } else if (client.is_open()) {
                    claim.emplace(a.load->claim_own(own));
                } else {
                    error = asio::error::connection_aborted;
                }
            }
        }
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
            // The claim ends with the task, also when the runtime destroys it unfinished.
            asio::io_context& worker = a.rt.worker_io(claim->worker());
            a.rt.spawn_detached_on(worker,
                                   relay_tcp_connection(a.rt, std::move(client), a.target,
                                                        a.cancel, a.stats, a.connect_timeout),
                                   std::move(*claim));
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
asio::awaitable<void> accept_on_worker(std::shared_ptr<const Admission> a, tcp::acceptor copy,
                                       std::size_t own) {
    co_await accept_loop(*a, std::move(copy), own, true);
}

}  // namespace

asio::awaitable<void> run_tcp_listener(runtime::Runtime& rt, tcp::acceptor acceptor,
                                       std::string target, runtime::CancellationToken cancel,
                                       SharedStats stats, std::uint32_t max_connections,
                                       std::chrono::steady_clock::duration connect_timeout) {
    const std::string local = local_text(acceptor);
    log::info("kavlion::forwarder", "TCP 监听启动: {}", local);

    const auto admission = std::make_shared<const Admission>(
        Admission{rt, std::move(target), std::move(cancel), std::move(stats), max_connections,
                  connect_timeout, std::make_shared<WorkerLoad>(rt.worker_count())});
    // Where the system allows it, every worker accepts on the port itself, so that a
    // new connection costs no hand-over from the listener's thread to the one that
    // relays it. Otherwise the listener alone accepts and hands connections over.
    TaskSet others;
    asio::io_context& mine = rt.io();
    std::size_t own = 0;
    for (std::size_t i = 0; i < rt.worker_count(); ++i) {
        asio::io_context& worker = rt.worker_io(i);
        if (&worker == &mine) {
            own = i;
            continue;
        }
        auto copy = platform::share_listener(acceptor, worker);
        if (!copy) continue;
        others.add(rt.spawn_on(worker, accept_on_worker(admission, std::move(*copy), i)));
    }
    co_await accept_loop(*admission, std::move(acceptor), own, !others.empty());
    // The port is free once the last copy is closed.
    co_await others.join_all();

    log::info("kavlion::forwarder", "TCP 监听停止: {}", local);
}

}  // namespace kavlion::forwarder
