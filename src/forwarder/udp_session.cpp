#include "forwarder/udp_session.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "forwarder/net_text.hpp"
#include "forwarder/udp_buffers.hpp"
#include "forwarder/udp_wait.hpp"
#include "forwarder/use_tuple.hpp"
#include "log/log.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/page_memory.hpp"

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

    // Stops the deadline and wakes the task's receive; the task then ends. Only the
    // session's own wait is stopped: a send of the listener on the same socket is
    // left to complete.
    void end() {
        if (ended_) return;
        ended_ = true;
        timer_.cancel();
        receive.stop();
    }

    StoppableWait receive;  // the task's wait for a reply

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

// Replies that found the listener socket's send buffer full, copied out of the
// worker's batch (the thread's next session needs it) and sent as room appears.
class WaitingReplies {
  public:
    void keep(std::span<const platform::DatagramSlot> replies) {
        for (const auto& reply : replies) {
            const auto data = reply.buffer.first(reply.length);
            bytes_.insert(bytes_.end(), data.begin(), data.end());
            lengths_.push_back(reply.length);
        }
    }
    // Sends them in order, each waited for; stops early once the session is over.
    asio::awaitable<void> send(udp::socket& socket, const udp::endpoint& client,
                               const Session& session) {
        std::size_t offset = 0;
        for (const std::size_t length : lengths_) {
            if (session.over()) break;
            co_await socket.async_send_to(asio::buffer(bytes_.data() + offset, length), client,
                                          use_tuple);
            offset += length;
        }
        // Given back, so that a session holds memory only while a send waits.
        bytes_ = {};
        lengths_ = {};
    }

  private:
    std::vector<std::byte> bytes_;
    std::vector<std::size_t> lengths_;
};

// The session itself, from its start to its end.
asio::awaitable<void> relay_replies(SharedSessionMap map, SharedUdpSocket socket,
                                    runtime::CancellationToken cancel, SharedStats stats,
                                    SharedUdpSocket upstream, ActivityChannel::Receiver activity_rx,
                                    DatagramCount datagram_count, Clock::duration idle,
                                    udp::endpoint client, SessionStartFault start_fault) {
    // The listener starts the task under the map's lock, and a task spawned from a
    // worker thread runs at once on it up to its first wait: wait here, before
    // anything that could take the lock itself.
    const auto strand = co_await asio::this_coro::executor;
    co_await asio::post(strand, asio::use_awaitable);
    if (start_fault) start_fault();
    const auto session = std::make_shared<Session>(strand, map, upstream, std::move(activity_rx),
                                                   datagram_count, idle, client);
    session->start();
    // The token wakes the wait instead of being raced against every reply.
    auto registration = cancel.on_cancel([session] { session->cancel_from_any_thread(); });

    // Takes every reply waiting, a batch at a time, into the worker's buffers, and
    // sends them on to the client in one call.
#ifdef _WIN32
    // The wait is a receive here, into a buffer that stays the session's across it.
    const platform::PageMemory own(UDP_BUFFER_SIZE);
    platform::DatagramSlot wait_slot;
    wait_slot.buffer = own.bytes();
#else
    platform::DatagramSlot wait_slot;
#endif
    BatchReceiver receiver;
    WaitingReplies waiting;
    std::unique_ptr<ReplyBatch> spare;  // made only off a worker thread
    while (!session->over()) {
        // Between two steps the batch holds nothing of anybody's: the pages large
        // replies filled go back once such replies have stopped coming for a while.
        worker_reply_batch(spare).settle();
        const auto received = co_await receiver.next(*upstream, worker_reply_batch(spare).slots,
                                                     wait_slot, true, session->receive);
        if (session->over()) break;
        const auto replies = received.datagrams;
        worker_reply_batch(spare).noted(replies);
        if (!received.error && replies.empty()) continue;
        if (replies.empty()) {
            // An aborted wait is the program's own doing (the session's end, the
            // rule's stop), never the system's report.
            if (received.error != asio::error::operation_aborted) {
                log::warn("kavlion::forwarder", "接收 UDP 上游响应失败: {}",
                          io_error_text(received.error));
            }
            break;
        }

        session->replied();
        std::size_t bytes = 0;
        for (auto& reply : replies) {
            reply.peer = client;
            bytes += reply.length;
        }
        stats->bytes_out.fetch_add(bytes, std::memory_order_relaxed);
        // The replies' outcome is of no concern; a full send buffer is waited for.
        std::error_code send_error;
        std::size_t sent = platform::send_datagrams(*socket, replies, send_error);
        if (send_error && send_error != asio::error::would_block) ++sent;  // that one is lost
        if (sent < replies.size()) {
            waiting.keep(replies.subspan(sent));
            co_await waiting.send(*socket, client, *session);
        } else if (received.full) {
            // The target may send faster than one session relays: the worker's other
            // tasks get their turn before the next batch.
            co_await asio::post(strand, asio::use_awaitable);
        }
    }

    session->end();
    registration.reset();
    // The last session of a worker to end may be the last chance for a while.
    worker_reply_batch(spare).settle();
}

}  // namespace

asio::awaitable<void> run_udp_session(SharedSessionMap map, SharedUdpSocket socket,
                                      runtime::CancellationToken cancel, SharedStats stats,
                                      SharedUdpSocket upstream,
                                      ActivityChannel::Receiver activity_rx,
                                      DatagramCount datagram_count, Clock::duration idle,
                                      udp::endpoint client, SessionStartFault start_fault) {
    SessionGuard guard(stats);
    // The entry goes however the session ends, an exception or an abort (which
    // the next wait throws) included, so that the client's next datagram finds no
    // entry without a task; and before active_conns falls, as the listener counts a
    // new session under the map's lock. A task dropped unresumed, as its runtime
    // goes, leaves the map to go with the rule.
    try {
        co_await relay_replies(map, std::move(socket), std::move(cancel), stats,
                               std::move(upstream), std::move(activity_rx), datagram_count, idle,
                               client, start_fault);
    } catch (...) {
        remove_session_if_own(*map, client, datagram_count);
        throw;
    }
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
