#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>

#include "forwarder/connection_guard.hpp"
#include "forwarder/target_connect.hpp"
#include "forwarder/tcp_forwarding.hpp"
#include "forwarder/use_tuple.hpp"
#include "log/log.hpp"

namespace kavlion::forwarder {

namespace {

using asio::ip::tcp;
constexpr std::size_t COPY_BUFFER_SIZE = 8192;

// Both sockets and both buffers of a connection that copies. Shared with the
// token's callback, so that a close posted after the connection ended still finds
// live sockets.
struct Relay {
    Relay(tcp::socket client_socket, tcp::socket target_socket)
        : client(std::move(client_socket)), target(std::move(target_socket)) {
        // Lets the copy try an operation without waiting (see copy_direction); the
        // target's socket already is (see connect_first).
        std::error_code ignored;
        if (!client.non_blocking()) client.non_blocking(true, ignored);
        if (!target.non_blocking()) target.non_blocking(true, ignored);
    }

    void close() {
        std::error_code ignored;
        // Cancelled first: a close alone leaves a send that waits for a peer that
        // never reads pending under Wine, and the connection task with it.
        client.cancel(ignored);
        target.cancel(ignored);
        client.close(ignored);
        target.close(ignored);
    }

    tcp::socket client;  // side A
    tcp::socket target;  // side B
    std::array<std::byte, COPY_BUFFER_SIZE> client_to_target{};
    std::array<std::byte, COPY_BUFFER_SIZE> target_to_client{};
};

// A write, and a read right after one that filled the buffer, are first tried
// without waiting (the sockets are non-blocking): one that completes at once then
// costs no trip through the scheduler, which would wake another worker thread to
// finish the step. A read after a short one waits at once, as the peer has most
// likely sent nothing more yet. After this many steps in a row without a wait, the
// direction yields so that the other direction of the connection gets its turn.
constexpr int STEPS_BEFORE_YIELD = 16;

// One direction: reads from `from`, writes all of it to `to`; at end of stream
// shuts down the sending side of `to`. The byte count, or nothing after an error,
// in which case both sockets are closed so that the other direction ends too.
asio::awaitable<std::optional<std::uint64_t>> copy_direction(Relay& relay, tcp::socket& from,
                                                             tcp::socket& to,
                                                             std::span<std::byte> buffer) {
    const auto strand = co_await asio::this_coro::executor;
    const auto space = asio::buffer(buffer.data(), buffer.size());
    std::uint64_t copied = 0;
    int steps_without_wait = 0;
    bool more_likely = false;
    std::error_code error;
    while (true) {
        bool waited = false;
        std::size_t n = 0;
        error = asio::error::would_block;
        if (more_likely) n = from.read_some(space, error);
        if (error == asio::error::would_block) {
            waited = true;
            auto [read_error, read] = co_await from.async_read_some(space, use_tuple);
            error = read_error;
            n = read;
        }
        if (error) break;

        std::size_t written = to.write_some(asio::buffer(buffer.data(), n), error);
        if (error == asio::error::would_block) {
            error.clear();
            written = 0;
        }
        if (!error && written < n) {
            waited = true;
            auto [write_error, rest] = co_await asio::async_write(
                to, asio::buffer(buffer.data() + written, n - written), use_tuple);
            error = write_error;
        }
        if (error) break;
        copied += n;
        more_likely = n == buffer.size();

        steps_without_wait = waited ? 0 : steps_without_wait + 1;
        if (steps_without_wait == STEPS_BEFORE_YIELD) {
            steps_without_wait = 0;
            co_await asio::post(strand, asio::use_awaitable);
        }
    }
    if (error == asio::error::eof) to.shutdown(tcp::socket::shutdown_send, error);
    if (error) {
        relay.close();
        co_return std::nullopt;
    }
    co_return copied;
}

// What the direction from the target to the client, a coroutine of its own on the
// connection's strand, leaves for the first. Touched only on the strand.
struct SecondDirection {
    bool finished = false;
    std::optional<std::uint64_t> copied;
    std::move_only_function<void()> waiter;  // the first, once it waits
};

// The second direction's completion handler. Dropped without being called (the
// runtime shuts down with the connection open), it lets go of a waiting first
// direction, which would otherwise keep itself alive through `waiter`.
class SecondDirectionReport {
  public:
    SecondDirectionReport(std::shared_ptr<Relay> relay, std::shared_ptr<SecondDirection> down)
        : relay_(std::move(relay)), down_(std::move(down)) {}
    SecondDirectionReport(SecondDirectionReport&&) noexcept = default;
    SecondDirectionReport& operator=(SecondDirectionReport&&) = delete;
    ~SecondDirectionReport() {
        if (!down_ || down_->finished) return;
        // Destroyed here, while `down_` still keeps the state alive.
        auto waiter = std::exchange(down_->waiter, nullptr);
    }

    void operator()(std::exception_ptr error, std::optional<std::uint64_t> bytes) {
        if (error) {
            relay_->close();
            bytes.reset();
        }
        down_->finished = true;
        down_->copied = bytes;
        if (down_->waiter) std::exchange(down_->waiter, nullptr)();
    }

  private:
    std::shared_ptr<Relay> relay_;
    std::shared_ptr<SecondDirection> down_;
};

asio::awaitable<std::optional<std::uint64_t>> copy_down(std::shared_ptr<Relay> relay) {
    co_return co_await copy_direction(*relay, relay->target, relay->client,
                                      relay->target_to_client);
}

// Waits on the strand until the second direction has finished. Cancelling the wait
// (the task is aborted) closes both sockets, which ends that direction at once.
asio::awaitable<void> join_second(const std::shared_ptr<Relay>& relay,
                                  const std::shared_ptr<SecondDirection>& down) {
    if (down->finished) co_return;
    auto initiate = [relay, down](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([relay](asio::cancellation_type) { relay->close(); });
        }
        down->waiter = [handler = std::move(handler), slot]() mutable {
            if (slot.is_connected()) slot.clear();
            // Resumed through the strand, never inside the other direction's frame.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        };
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                         asio::use_awaitable);
}

// Closes both sockets however the copy ends, an abort included, so that the second
// direction never outlives the first.
struct CloseOnExit {
    const std::shared_ptr<Relay>& relay;
    ~CloseOnExit() { relay->close(); }
};

// Copies both ways on the connection's strand until both directions reached end
// of stream, one failed, or the token closed the sockets. Counts only a copy that
// completed. The second direction is a plain coroutine on the same strand rather
// than a parallel group: an idle connection then holds one coroutine stack less
// and no group state.
asio::awaitable<void> copy_both_ways(const std::shared_ptr<Relay>& relay, RuleStats& stats) {
    const auto strand = co_await asio::this_coro::executor;
    const CloseOnExit closer{relay};
    const auto down = std::make_shared<SecondDirection>();
    asio::co_spawn(strand, copy_down(relay), SecondDirectionReport(relay, down));
    const auto bytes_in =
        co_await copy_direction(*relay, relay->client, relay->target, relay->client_to_target);
    co_await join_second(relay, down);
    if (bytes_in && down->copied) {
        stats.bytes_in.fetch_add(*bytes_in, std::memory_order_relaxed);
        stats.bytes_out.fetch_add(*down->copied, std::memory_order_relaxed);
    }
}

// The set-up's three contenders, on the connection's strand: the first of the
// deadline, the token and the task's abort stops the connect through `stop`, and
// the connect's own end stops the other two. One coroutine and one timer, with no
// parallel group and no exception for the losers, as every connection pays it.
// Once the copy runs, the token closes the relay's sockets instead: one
// registration with the token serves the whole connection.
struct SetUp {
    explicit SetUp(const asio::any_io_executor& strand) : timer(strand) {}

    // On the strand.
    void end_with(bool by_deadline) {
        if (over) return;
        over = true;
        (by_deadline ? timed_out : cancelled) = true;
        stop.emit(asio::cancellation_type::terminal);
    }

    // On the strand, when the token is cancelled.
    void on_token() {
        if (relay) {
            relay->close();
        } else {
            end_with(false);
        }
    }

    asio::steady_timer timer;
    asio::cancellation_signal stop;
    bool over = false;
    bool timed_out = false;
    bool cancelled = false;
    std::shared_ptr<Relay> relay;  // once the copy runs
};

using Connected = std::expected<tcp::socket, std::string>;

// The connect as a coroutine of its own needs a result that has an empty state.
asio::awaitable<std::optional<Connected>> connect_as_task(runtime::Runtime& rt,
                                                          const std::string& target) {
    co_return co_await connect_target(rt, target);
}

}  // namespace

asio::awaitable<void> relay_tcp_connection(runtime::Runtime& rt, tcp::socket client,
                                           std::string target, runtime::CancellationToken cancel,
                                           SharedStats stats,
                                           std::chrono::steady_clock::duration connect_timeout) {
    ConnectionGuard guard(stats);
    const auto strand = co_await asio::this_coro::executor;
    const auto setup = std::make_shared<SetUp>(strand);
    setup->timer.expires_after(connect_timeout);
    setup->timer.async_wait([setup](std::error_code ec) {
        if (!ec) setup->end_with(true);
    });
    const auto registration = cancel.on_cancel([setup, strand] {
        asio::post(strand, [setup] { setup->on_token(); });
    });
    // An abort of the task reaches the connect through the same signal (a task
    // started detached has no abort).
    auto task_state = co_await asio::this_coro::cancellation_state;
    const bool abortable = task_state.slot().is_connected();
    if (abortable) {
        task_state.slot().assign([setup](asio::cancellation_type) { setup->end_with(false); });
    }
    const bool aborted_before = task_state.cancelled() != asio::cancellation_type::none;

    auto connecting = connect_as_task(rt, target);
    auto token = asio::bind_cancellation_slot(setup->stop.slot(), use_tuple);
    auto [error, connected] = co_await asio::co_spawn(strand, std::move(connecting), std::move(token));
    if (abortable) task_state.slot().clear();
    setup->over = true;
    setup->timer.cancel();
    if (aborted_before || setup->cancelled || error || !connected) co_return;
    if (setup->timed_out) {
        log::warn("kavlion::forwarder", "连接目标 {} 超时", target);
        co_return;
    }
    if (!*connected) {
        log::warn("kavlion::forwarder", "连接目标 {} 失败: {}", target, connected->error());
        co_return;
    }
    // The buffers come into being only now that there is something to copy.
    const auto relay = std::make_shared<Relay>(std::move(client), std::move(**connected));
    setup->relay = relay;
    co_await copy_both_ways(relay, *stats);
    setup->relay.reset();
}

}  // namespace kavlion::forwarder
