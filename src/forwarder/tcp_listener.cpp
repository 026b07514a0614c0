#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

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

// How many of a rule's connections each worker relays, so that connections spread
// evenly over the workers whichever of them accepted them: a few long connections
// (bulk copies) each need a thread of their own.
class WorkerLoad : public std::enable_shared_from_this<WorkerLoad> {
  public:
    // One connection counted on a worker until the claim goes away.
    class Claim {
      public:
        Claim(std::shared_ptr<WorkerLoad> load, std::size_t worker)
            : load_(std::move(load)), worker_(worker) {}
        Claim(Claim&&) noexcept = default;
        Claim& operator=(Claim&& other) noexcept {
            release();
            load_ = std::move(other.load_);
            worker_ = other.worker_;
            return *this;
        }
        ~Claim() { release(); }
        std::size_t worker() const { return worker_; }

      private:
        void release() {
            if (load_) load_->counts_[worker_].fetch_sub(1, std::memory_order_relaxed);
            load_.reset();
        }
        std::shared_ptr<WorkerLoad> load_;
        std::size_t worker_ = 0;
    };

    explicit WorkerLoad(std::size_t workers)
        : workers_(workers), counts_(std::make_unique<std::atomic<std::uint32_t>[]>(workers)) {}

    // Counts the next connection accepted on worker `own` on the worker that is to
    // relay it: `own` while it relays no more than the fewest any worker relays plus
    // half the average (short connections, whose counts come and go, then mostly stay
    // where they were accepted), else the first of those with the fewest. A worker
    // is taken at the count it was seen with, so that loops choosing at the same
    // moment do not all take the same one.
    Claim claim(std::size_t own) {
        while (true) {
            auto [chosen, seen] = choose(own);
            if (counts_[chosen].compare_exchange_weak(seen, seen + 1,
                                                      std::memory_order_relaxed)) {
                return Claim(shared_from_this(), chosen);
            }
        }
    }

    // Counts a connection on `own` whatever the others relay (one that could not be
    // moved to the worker chosen for it).
    Claim claim_own(std::size_t own) {
        counts_[own].fetch_add(1, std::memory_order_relaxed);
        return Claim(shared_from_this(), own);
    }

  private:
    // The worker chosen and the count it was chosen at.
    std::pair<std::size_t, std::uint32_t> choose(std::size_t own) const {
        const auto mine = counts_[own].load(std::memory_order_relaxed);
        if (mine == 0) return {own, mine};
        std::size_t best = own;
        auto fewest = mine;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < workers_; ++i) {
            const auto count = counts_[i].load(std::memory_order_relaxed);
            total += count;
            if (count < fewest) {
                best = i;
                fewest = count;
            }
        }
        const auto slack = total / (2 * workers_);
        if (mine <= fewest + slack) return {own, mine};
        return {best, fewest};
    }

    std::size_t workers_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> counts_;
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

// One connection task, counted on its worker while it lives (also when the runtime
// destroys it unfinished).
asio::awaitable<void> relay_counted(WorkerLoad::Claim claim, asio::awaitable<void> relay) {
    const WorkerLoad::Claim counted = std::move(claim);
    co_await std::move(relay);
}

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
            asio::io_context& worker = a.rt.worker_io(claim->worker());
            a.rt.spawn_detached_on(
                worker, relay_counted(std::move(*claim),
                                      relay_tcp_connection(a.rt, std::move(client), a.target,
                                                           a.cancel, a.stats, a.connect_timeout)));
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
