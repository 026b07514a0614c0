#include "forwarder/udp_listener.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <span>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "forwarder/failure_pause.hpp"
#include "forwarder/net_text.hpp"
#include "forwarder/task_set.hpp"
#include "forwarder/udp_buffers.hpp"
#include "forwarder/udp_outbox.hpp"
#include "forwarder/udp_session.hpp"
#include "forwarder/udp_text.hpp"
#include "forwarder/use_tuple.hpp"
#include "log/log.hpp"
#include "forwarder/udp_wait.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/private_socket.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The listener's receive buffers, one per datagram of a batch, with what routing
// found for each datagram.
struct ReceiveBatch : DatagramBuffers<32> {
    std::array<SharedUdpSocket, SIZE> upstreams;  // each datagram's, while it is sent
    std::array<UdpOutbox*, SIZE> outboxes{};      // of each datagram's session worker
};

#ifdef _WIN32
// The wait there is a receive into the first slot, which the system holds while the
// loop waits.
constexpr std::size_t FIRST_SETTLED_SLOT = 1;
#else
constexpr std::size_t FIRST_SETTLED_SLOT = 0;
#endif

// The listener's socket and its timers, shared with the token's callback and the
// outboxes' calls, so that what they post to the listener's strand never touches
// freed ones.
struct UdpListener {
    UdpListener(SharedUdpSocket s, const asio::any_io_executor& strand)
        : socket(std::move(s)), pause(strand), room(strand), settle(strand) {}

    bool stopping() const { return cancelled.load(std::memory_order_relaxed); }

    // On the strand, after `cancelled` was set: wakes whatever the listener waits on.
    // Only the listener's own operations are stopped, so replies the sessions send
    // through the same socket are left alone.
    void wake() {
        receive.stop();
        send.stop();
        pause.cancel();
        room.cancel();
        settle.cancel();
    }

    // On the strand: an outbox that was full has taken its queue to send.
    void room_made() {
        room_ready = true;
        room.cancel();
    }

    SharedUdpSocket socket;
    asio::steady_timer pause;
    asio::steady_timer room;    // waited on while an outbox is full
    asio::steady_timer settle;  // until the batch's pages may go back
    std::atomic<bool> cancelled{false};
    // Touched only on the strand.
    StoppableWait receive;
    StoppableWait send;  // the listener's own send on an upstream socket
    bool room_ready = false;
    ReceiveBatch* batch = nullptr;  // the loop's, while it runs
    bool batch_in_use = false;      // datagrams in the slots are still to be sent
    bool settling = false;      // the settle timer runs
};

// The listener's outboxes, one per worker that runs sessions of it, made as the
// first session on a worker is.
class Outboxes {
  public:
    explicit Outboxes(std::function<void()> room) : room_(std::move(room)) {}
    UdpOutbox& of(asio::io_context& worker) {
        for (const auto& box : boxes_) {
            if (&box->worker() == &worker) return *box;
        }
        boxes_.push_back(std::make_shared<UdpOutbox>(worker, room_));
        return *boxes_.back();
    }
    void stop() {
        for (const auto& box : boxes_) box->stop();
    }

  private:
    std::function<void()> room_;
    std::vector<SharedUdpOutbox> boxes_;
};

// Where a datagram goes: its session's upstream socket and the outbox of the
// session's worker; no upstream when the datagram is refused.
struct Route {
    SharedUdpSocket upstream;
    UdpOutbox* outbox = nullptr;
};

// What a rule's receive loops share: one session map, so that a client has one
// session and the session limit is one count for the rule.
struct RuleSide {
    runtime::Runtime& rt;
    SharedSessionMap map;
    udp::endpoint target_addr;
    runtime::CancellationToken cancel;
    SharedStats stats;
    std::size_t max_sessions;
    Clock::duration idle;
    SessionStartFault start_fault;
};

// What routing a datagram needs besides the client's address: the rule, the loop's
// socket (the replies of its sessions leave through it), the loop's session tasks,
// and where its sessions live: all on one worker (`sessions_on`; the loop sends
// their datagrams itself, no outboxes), or spread over the other workers, with an
// outbox each.
struct Routing {
    const RuleSide& rule;
    const SharedUdpSocket& socket;
    TaskSet& session_tasks;
    asio::io_context* sessions_on;
    Outboxes* outboxes;
};

using Sessions = std::unordered_map<udp::endpoint, UdpSession>;

// A new session's upstream socket: bound on 0.0.0.0:0 and connected to the target,
// so that the target sees one source port per client. Or the warn line.
std::expected<SharedUdpSocket, std::string> open_upstream(asio::io_context& io,
                                                          const udp::endpoint& target) {
    SharedUdpSocket upstream;
    try {
        upstream = std::make_shared<udp::socket>(io);
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("创建 UDP 上游套接字失败: {}", io_error_text(e.code())));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("创建 UDP 上游套接字失败: {}", e.what()));
    }
    std::error_code ec;
    platform::open_private(*upstream, udp::v4(), ec);
    if (!ec) upstream->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // The listener sends and the session receives on it at the same time, each
    // trying without a wait first.
    if (!ec) upstream->non_blocking(true, ec);
    if (ec) return std::unexpected(fmt::format("创建 UDP 上游套接字失败: {}", io_error_text(ec)));
    upstream->connect(target, ec);
    if (ec) {
        std::error_code ignored;
        upstream->close(ignored);
        return std::unexpected(
            fmt::format("连接 UDP 目标 {} 失败: {}", udp_endpoint_text(target), io_error_text(ec)));
    }
    return upstream;
}

// Creates the session of a new client, under the map's lock. end() with `refusal`
// set when the datagram is refused.
Sessions::iterator start_session(const Routing& r, const udp::endpoint& client,
                                 std::string& refusal) {
    const RuleSide& rule = r.rule;
    Sessions& sessions = rule.map->sessions;
    if (sessions.size() >= rule.max_sessions) {
        refusal = fmt::format("UDP 会话数达到上限，拒绝 {}", udp_endpoint_text(client));
        return sessions.end();
    }
    // A loop of its own worker keeps its sessions on the next worker, whose thread
    // relays their replies while the loop sends their datagrams on itself. The one
    // loop of a rule spreads them over the other workers in turn, with their
    // sockets, so that the replies of many clients are relayed in parallel with its
    // receiving.
    asio::io_context* worker = r.sessions_on;
    if (!worker) {
        worker = &rule.rt.next_io();
        if (worker == &rule.rt.io() && rule.rt.worker_count() > 1) worker = &rule.rt.next_io();
    }
    asio::io_context& io = *worker;
    auto upstream = open_upstream(io, rule.target_addr);
    if (!upstream) {
        refusal = std::move(upstream.error());
        return sessions.end();
    }
    auto [activity_tx, activity_rx] = ActivityChannel::create();
    auto datagram_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto entry =
        sessions
            .emplace(client, UdpSession{*upstream, std::move(activity_tx), datagram_count, &io})
            .first;
    rule.stats->active_conns.fetch_add(1, std::memory_order_relaxed);
    rule.stats->total_conns.fetch_add(1, std::memory_order_relaxed);
    runtime::TaskHandle<void> task;
    try {
        task =
            rule.rt.spawn_on(io, run_udp_session(rule.map, r.socket, rule.cancel, rule.stats,
                                                 *upstream, std::move(activity_rx), datagram_count,
                                                 rule.idle, client, rule.start_fault));
    } catch (const std::exception& e) {
        // No task came of it, so nothing would ever remove the entry or give back
        // the count: the datagram is refused as one whose socket failed.
        sessions.erase(entry);
        rule.stats->active_conns.fetch_sub(1, std::memory_order_relaxed);
        rule.stats->total_conns.fetch_sub(1, std::memory_order_relaxed);
        refusal = fmt::format("创建 UDP 会话失败: {}", e.what());
        return sessions.end();
    }
    r.session_tasks.add(std::move(task));
    return entry;
}

// The route to the client's session, creating the session for its first datagram;
// none when the datagram is refused (after the warn line).
Route route_datagram(const Routing& r, const udp::endpoint& client) {
    const auto moment = Clock::now();
    std::string refusal;
    {
        SessionMap& map = *r.rule.map;
        std::lock_guard lock(map.mutex);
        auto entry = map.sessions.find(client);
        if (entry == map.sessions.end()) entry = start_session(r, client, refusal);
        if (entry != map.sessions.end()) {
            entry->second.datagram_count->fetch_add(1, std::memory_order_relaxed);
            // Sent with the count, under the lock: the session's idle check reads both.
            entry->second.activity_tx.send(moment);
            UdpOutbox* outbox = r.outboxes ? &r.outboxes->of(*entry->second.worker) : nullptr;
            return {entry->second.upstream, outbox};
        }
    }
    // Written once the lock is released, so that no other lock is taken under it.
    log::warn("kavlion::forwarder", "{}", refusal);
    return {};
}

// A port-unreachable answer to an earlier datagram, reported by the next receive
// (Windows does so on the listener's socket after a reply to a client that has
// gone). Each report stands for one such answer, so retrying at once cannot spin.
bool is_delivery_report(const std::error_code& error) {
    return error == asio::error::connection_reset || error == asio::error::connection_refused ||
           error == asio::error::network_reset;
}

// Queues a run of one client's datagrams on the outbox of its session's worker,
// waiting for room while the outbox is full. Only a stop ends the wait early, and
// what is left of the run then goes with the rule's other queued datagrams.
asio::awaitable<void> hand_over(UdpListener& listener, UdpOutbox& outbox,
                                const SharedUdpSocket& upstream,
                                std::span<const platform::DatagramSlot> run) {
    std::size_t queued = outbox.put(upstream, run);
    while (queued < run.size() && !listener.stopping()) {
        if (!listener.room_ready) {
            listener.room.expires_at(Clock::time_point::max());
            co_await listener.room.async_wait(use_tuple);
        }
        listener.room_ready = false;
        queued += outbox.put(upstream, run.subspan(queued));
    }
}

// The worker after `home`, where a loop's sessions live: the loop's thread relays
// towards the target and the neighbour's the replies, so that even one client has
// a thread for each direction.
asio::io_context& neighbour(runtime::Runtime& rt, asio::io_context& home) {
    for (std::size_t i = 0; i < rt.worker_count(); ++i) {
        if (&rt.worker_io(i) == &home) return rt.worker_io((i + 1) % rt.worker_count());
    }
    return home;
}

// Sends a run of one client's datagrams on its session's upstream socket in one
// call, waiting for room in the socket's send buffer where it is full; only a
// stop ends that wait.
asio::awaitable<void> send_run(UdpListener& listener, udp::socket& upstream,
                               std::span<const platform::DatagramSlot> run) {
    std::error_code error;
    std::size_t sent = platform::send_datagrams_connected(upstream, run, error);
    if (error && error != asio::error::would_block) ++sent;  // that one is lost
    for (std::size_t k = sent; k < run.size() && !listener.stopping(); ++k) {
        const auto data = asio::buffer(run[k].buffer.data(), run[k].length);
        co_await upstream.async_send(data, listener.send.token());
        listener.send.done();
    }
}

// Gives the batch's pages back once no large datagram has come for a while, at a
// moment when the loop holds none of its datagrams (it waits for its socket, or
// yields between batches). On the loop's strand; a timer, as a loop that has gone
// quiet after a burst may wait for its socket for good.
void settle_later(const std::shared_ptr<UdpListener>& listener, Clock::time_point at) {
    UdpListener& l = *listener;
    if (l.settling || l.stopping()) return;
    l.settling = true;
    l.settle.expires_at(at);
    l.settle.async_wait([listener](std::error_code ec) {
        UdpListener& l = *listener;
        l.settling = false;
        if (ec || l.stopping() || !l.batch) return;
        if (l.batch_in_use) {
            settle_later(listener, Clock::now() + ReceiveBatch::GIVE_BACK_AFTER);
        } else if (l.batch->settle(FIRST_SETTLED_SLOT)) {
            settle_later(listener, l.batch->settle_due());
        }
    });
}

// Counts the batch's first `n` datagrams and sends each on through the session of
// its client: each run of one client's datagrams in one call, from here or from
// the worker of its session. `last_alone` carries the shortcut's view of the batch
// before.
asio::awaitable<void> forward_batch(const std::shared_ptr<UdpListener>& shared_listener,
                                    const Routing& routing, std::size_t n, bool spread,
                                    const udp::socket*& last_alone) {
    UdpListener& listener = *shared_listener;
    ReceiveBatch& batch = *listener.batch;
    const RuleSide& rule = routing.rule;
    listener.batch_in_use = true;
    const auto received = std::span(batch.slots).first(n);
    batch.noted(received);
    if (batch.holds_large()) settle_later(shared_listener, batch.settle_due());

    bool one_session = true;
    for (std::size_t i = 0; i < n; ++i) {
        auto route = route_datagram(routing, batch.slots[i].peer);
        if (route.upstream) {
            rule.stats->bytes_in.fetch_add(batch.slots[i].length, std::memory_order_relaxed);
        }
        batch.upstreams[i] = std::move(route.upstream);
        batch.outboxes[i] = route.outbox;
        one_session = one_session && batch.upstreams[i] && batch.upstreams[i] == batch.upstreams[0];
    }
    // A spreading loop sends from here when one client is alone (this batch and
    // the one before were all its datagrams): one call costs less than a
    // hand-over and overtakes nothing, as its worker has nothing queued. With
    // many clients its thread is the one that bounds the rule, and the sends go
    // to the workers.
    const bool alone = one_session && batch.upstreams[0].get() == last_alone;
    last_alone = one_session ? batch.upstreams[0].get() : nullptr;
    const bool hand_overs = spread && !(alone && batch.outboxes[0]->idle());
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && batch.upstreams[end] == batch.upstreams[i]) ++end;
        const auto run = received.subspan(i, end - i);
        if (batch.upstreams[i] && hand_overs) {
            co_await hand_over(listener, *batch.outboxes[i], batch.upstreams[i], run);
        } else if (batch.upstreams[i]) {
            co_await send_run(listener, *batch.upstreams[i], run);
        }
        i = end;
    }
    for (std::size_t i = 0; i < n; ++i) batch.upstreams[i].reset();
    listener.batch_in_use = false;
}

// How many datagrams the socket's receive buffer can hold at most: each costs it
// its length and more than 256 bytes of the system's bookkeeping besides.
std::size_t most_datagrams_queued(udp::socket& socket) {
    asio::socket_base::receive_buffer_size size;
    std::error_code ec;
    socket.get_option(size, ec);
    return (ec ? std::size_t{1} << 20 : static_cast<std::size_t>(size.value()) / 256) +
           ReceiveBatch::SIZE;
}

// Receives every datagram on `socket` and sends it on through the session of its
// client, until the rule stops; then waits for the sessions it started. `spread`:
// the rule's only loop, whose sessions live on the other workers. `backlog_sent`,
// for the first socket of a shared port: called once the datagrams that waited on
// it when its copies joined have been sent on (or the rule stops first).
asio::awaitable<void> run_receive_loop(std::shared_ptr<const RuleSide> shared_rule,
                                       SharedUdpSocket socket, bool spread,
                                       std::function<void()> backlog_sent) {
    const RuleSide& rule = *shared_rule;
    const auto strand = co_await asio::this_coro::executor;
    const auto listener = std::make_shared<UdpListener>(socket, strand);
    TaskSet session_tasks;
    // A full outbox holds the loop back until its worker has caught up, so that no
    // datagram counted is dropped by the program itself: the system's receive
    // buffer is what overflows then, before anything is counted.
    Outboxes outboxes([listener, strand] {
        asio::post(strand, [listener] { listener->room_made(); });
    });
    asio::io_context& home = static_cast<asio::io_context&>(socket->get_executor().context());
    const Routing routing{rule, socket, session_tasks, spread ? nullptr : &neighbour(rule.rt, home),
                          spread ? &outboxes : nullptr};
    // The batch lives here, so that nothing the loop received outlives it; the
    // settle timer finds it through the listener while the loop runs.
    ReceiveBatch batch;
    struct Seat {
        UdpListener& listener;
        ~Seat() { listener.batch = nullptr; }
    } seat{*listener};
    listener->batch = &batch;

    // The sessions send their replies through this socket without waiting first.
    std::error_code ignored;
    socket->non_blocking(true, ignored);

    // The token wakes the wait instead of being raced against every datagram.
    auto registration = rule.cancel.on_cancel([listener, strand] {
        listener->cancelled.store(true, std::memory_order_relaxed);
        asio::post(strand, [listener] { listener->wake(); });
    });

    // The upstream socket of the last batch's session, if it had all of the batch;
    // only compared, never used, so that a session's end closes its socket.
    const udp::socket* last_alone = nullptr;

    // Datagrams that reached this socket before its copies joined the port may be
    // older than a copy's first ones of the same client (the system picks a
    // client's socket anew once the copies have joined): they are sent on before
    // any copy receives, up to the most the receive buffer can have held, so that a
    // client's datagrams keep their order from its first one.
    if (backlog_sent) {
        platform::HeldReceiveFailure held;  // the copies exist where nothing is held
        std::size_t left = most_datagrams_queued(*socket);
        while (!listener->stopping()) {
            std::error_code error;
            const std::size_t n = platform::receive_datagrams(*socket, batch.slots, error, held);
            if (n > 0) co_await forward_batch(listener, routing, n, spread, last_alone);
            if (n < ReceiveBatch::SIZE || n >= left) break;
            left -= n;
            co_await asio::post(strand, asio::use_awaitable);
        }
        if (!listener->stopping()) backlog_sent();
    }

    // Takes every datagram waiting, a batch at a time. After a full batch it yields,
    // so that the worker's other tasks get their turn while datagrams keep coming.
    unsigned failures_in_a_row = 0;
    BatchReceiver receiver;
    while (!listener->stopping()) {
        const auto [error, datagrams, full] =
            co_await receiver.next(*socket, batch.slots, batch.slots[0], false, listener->receive);
        if (listener->stopping()) break;
        const std::size_t n = datagrams.size();
        if (!error && n == 0) continue;
        if (n == 0) {
            // A delivery report only yields, like the first failure in a row.
            const bool report = is_delivery_report(error);
            if (!report) ++failures_in_a_row;
            co_await pause_after_failure(listener->pause, report ? 1 : failures_in_a_row);
            continue;
        }
        failures_in_a_row = 0;
        co_await forward_batch(listener, routing, n, spread, last_alone);
        if (full) co_await asio::post(strand, asio::use_awaitable);
    }
    outboxes.stop();
    // The sessions watch the same token and end by themselves.
    co_await session_tasks.join_all();
}

}  // namespace

asio::awaitable<void> run_udp_listener(runtime::Runtime& rt, UdpBinding binding,
                                       runtime::CancellationToken cancel, SharedStats stats,
                                       std::size_t max_sessions, Clock::duration idle,
                                       SessionStartFault start_fault) {
    udp::socket& socket = *binding.socket;
    log::info("kavlion::forwarder", "UDP 监听启动: {}", udp_local_text(socket));
    // Held by every loop: a listener aborted by the stop's time limit goes before
    // the loops it started have seen their abort.
    const auto rule = std::make_shared<const RuleSide>(RuleSide{rt, std::make_shared<SessionMap>(),
                                                                binding.target_addr, cancel, stats,
                                                                max_sessions, idle, start_fault});

    // Where the system can share the port, every worker receives on a socket of its
    // own, and the next worker keeps the sessions of the clients the system sends it:
    // a client always reaches the same socket, so its datagrams keep their order, and
    // no thread alone bounds the rule. Elsewhere one loop receives for all.
    const std::vector<SharedUdpSocket> copies = std::move(binding.copies);
    // The copies receive from the first socket's loop on, once it has sent on what
    // waited for it meanwhile.
    TaskSet loops;
    std::function<void()> start_copies;
    if (!copies.empty()) {
        start_copies = [&] {
            for (const auto& copy : copies) {
                auto& io = static_cast<asio::io_context&>(copy->get_executor().context());
                loops.add(rt.spawn_on(io, run_receive_loop(rule, copy, false, {})));
            }
        };
    }
    co_await run_receive_loop(rule, binding.socket, copies.empty(), start_copies);
    co_await loops.join_all();
    log::info("kavlion::forwarder", "UDP 监听停止: {}", udp_local_text(socket));
}

}  // namespace kavlion::forwarder
