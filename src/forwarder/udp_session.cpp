#include "forwarder/udp_session.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>
#include <memory>
#include <vector>

#include "forwarder/net_text.hpp"
#include "forwarder/udp_buffers.hpp"
#include "forwarder/use_tuple.hpp"
#include "log/log.hpp"
#include "forwarder/udp_wait.hpp"
#include "platform/datagram_batch.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// What the session's deadline and the token's callback share with the task. They run
// on the task's strand and own the session jointly, so a late callback never
// touches a freed one.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(const asio::any_io_executor& strand, SharedSessionMap map, SharedUdpSocket upstream,
            ActivityChannel::Receiver activity_rx, DatagramCount datagram_count,
            Clock::duration idle, udp::endpoint client)
        : strand_(strand),
          timer_(strand),
          map_(std::move(map)),
          upstream_(std::move(upstream)),
          activity_rx_(std::move(activity_rx)),
          datagram_count_(std::move(datagram_count)),
          idle_(idle),
          client_(client),
          seen_count_(datagram_count_->load(std::memory_order_relaxed)) {}

    void start() {
        deadline_ = Clock::now() + idle_;
        arm();
    }

    // From the token's callback, on the cancelling thread.
    void cancel_from_any_thread() {
        cancelled_.store(true, std::memory_order_relaxed);
        asio::post(strand_, [self = shared_from_this()] { self->end(); });
    }

    bool over() const { return ended_ || cancelled_.load(std::memory_order_relaxed); }

    void replied() { deadline_ = Clock::now() + idle_; }

    // Stops the deadline and wakes the task's receive; the task then ends. Only a
    // waiting receive is cancelled: a send of the listener on the same socket is
    // left to complete.
    void end() {
        if (ended_) return;
        ended_ = true;
        timer_.cancel();
        std::error_code ignored;
        if (receiving) upstream_->cancel(ignored);
    }

    bool receiving = false;  // the task waits in a receive; touched only on the strand

  private:
    // The timer runs to the deadline it was set for; what moved the deadline on
    // meanwhile is looked at when it fires, so a reply never touches the timer.
    void arm() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->on_deadline();
        });
    }

    void on_deadline() {
        if (over()) return;
        const auto now = Clock::now();
        if (now < deadline_ || stays_after_idle_check(now)) {
            arm();
            return;
        }
        end();
    }

    // Under the map's lock, where the listener counts every datagram and sends its
    // message, so that no datagram is routed to a session that has found itself idle.
    bool stays_after_idle_check(Clock::time_point now) {
        if (activity_rx_.closed()) return false;
        std::lock_guard lock(map_->mutex);
        const auto count = datagram_count_->load(std::memory_order_relaxed);
        if (const auto sent = activity_rx_.take()) {
            seen_count_ = count;
            deadline_ = *sent + idle_;
        } else if (count != seen_count_) {
            seen_count_ = count;
            deadline_ = now + idle_;
        }
        if (now < deadline_) return true;
        remove_session_if_own_locked(map_->sessions, client_, datagram_count_);
        return false;
    }

    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    SharedSessionMap map_;
    SharedUdpSocket upstream_;
    ActivityChannel::Receiver activity_rx_;
    DatagramCount datagram_count_;
    const Clock::duration idle_;
    const udp::endpoint client_;
    std::atomic<bool> cancelled_{false};
    // Touched only on the strand.
    bool ended_ = false;
    Clock::time_point deadline_;
    std::uint64_t seen_count_;
};

// The session's reply buffers, one per reply of a batch.
using ReplyBatch = DatagramBuffers<8>;

}  // namespace

asio::awaitable<void> run_udp_session(SharedSessionMap map, SharedUdpSocket socket,
                                      runtime::CancellationToken cancel, SharedStats stats,
                                      SharedUdpSocket upstream,
                                      ActivityChannel::Receiver activity_rx,
                                      DatagramCount datagram_count, Clock::duration idle,
                                      udp::endpoint client) {
    SessionGuard guard(stats);
    // The listener starts the task under the map's lock, and a task spawned from a
    // worker thread runs at once on it up to its first wait: wait here, before
    // anything that could take the lock itself.
    const auto strand = co_await asio::this_coro::executor;
    co_await asio::post(strand, asio::use_awaitable);
    const auto session = std::make_shared<Session>(strand, map, upstream, std::move(activity_rx),
                                                   datagram_count, idle, client);
    session->start();
    // The token wakes the wait instead of being raced against every reply.
    auto registration = cancel.on_cancel([session] { session->cancel_from_any_thread(); });

    // Takes every reply waiting, a batch at a time, and sends them on to the client in
    // one call.
    ReplyBatch batch;
    BatchReceiver receiver;
    while (!session->over()) {
        auto [error, n] = co_await receiver.next(*upstream, batch.slots, true, session->receiving);
        if (session->over()) break;
        if (!error && n == 0) continue;
        if (n == 0) {
            // An aborted wait is the program's own doing (the session's end, the
            // rule's stop), never the system's report.
            if (error != asio::error::operation_aborted) {
                log::warn("kavlion::forwarder", "接收 UDP 上游响应失败: {}", io_error_text(error));
            }
            break;
        }

        session->replied();
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            batch.slots[i].peer = client;
            bytes += batch.slots[i].length;
        }
        stats->bytes_out.fetch_add(bytes, std::memory_order_relaxed);
        // The replies' outcome is of no concern; a full send buffer is waited for.
        const auto replies = std::span(batch.slots).first(n);
        std::error_code send_error;
        std::size_t sent = platform::send_datagrams(*socket, replies, send_error);
        if (send_error && send_error != asio::error::would_block) ++sent;  // that one is lost
        for (const auto& reply : replies.subspan(std::min(sent, n))) {
            if (session->over()) break;
            co_await socket->async_send_to(asio::buffer(reply.buffer.data(), reply.length), client,
                                           use_tuple);
        }
    }

    session->end();
    registration.reset();
    remove_session_if_own(*map, client, datagram_count);
}

void remove_session_if_own_locked(std::unordered_map<udp::endpoint, UdpSession>& sessions,
                                  const udp::endpoint& client, const DatagramCount& own) {
    const auto it = sessions.find(client);
    if (it != sessions.end() && it->second.datagram_count == own) sessions.erase(it);
}

void remove_session_if_own(SessionMap& map, const udp::endpoint& client, const DatagramCount& own) {
    std::lock_guard lock(map.mutex);
    remove_session_if_own_locked(map.sessions, client, own);
}

}  // namespace kavlion::forwarder
