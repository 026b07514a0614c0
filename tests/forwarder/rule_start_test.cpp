/*
 * Checks start_rule and the RunningRule it returns: which tasks a TCP, UDP or both-protocol rule
 * gets, how a failed start reports its error and gives its sockets back, and that counters start
 * at zero on each start. It also checks that a busy TCP port can be listened on again at once, and
 * how stop cancels, waits for and aborts the tasks. The start and stop helpers block on the
 * runtime, so each test reads as straight-line code. Targets and clients are plain sockets on a
 * separate io_context or a second runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forwarder/rule_start.hpp"
#include "platform/os_error.hpp"
#include "support/log_capture.hpp"
#include "support/manager_harness.hpp"
#include "support/tcp_harness.hpp"
#include "udp_test_support.hpp"

using namespace kavlion;
using namespace kavlion::test;
using asio::ip::tcp;
using forwarder::RunningRule;

namespace {

model::Rule make_rule(model::Protocol protocol, std::uint16_t listen_port, std::string target) {
    model::Rule rule;
    rule.name = "r";
    rule.protocol = protocol;
    rule.listen = {{127, 0, 0, 1}, listen_port};
    rule.target = std::move(target);
    rule.enabled = true;
    return rule;
}

core::Result<RunningRule> start(runtime::Runtime& rt, const model::Rule& rule) {
    // Runs start_rule to completion on the runtime and returns its result.
    return rt.block_on(forwarder::start_rule(rt, rule));
}

void stop(runtime::Runtime& rt, RunningRule rule,
          std::chrono::steady_clock::duration per_task = forwarder::TASK_STOP_TIMEOUT) {
    // The rule is moved into stop, and each task is waited for at most per_task.
    rt.block_on(std::move(rule).stop(per_task));
}

// A TCP listener on 127.0.0.1:port without address reuse, or nothing when taken.
std::optional<tcp::acceptor> tcp_listen(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor acceptor(io);
    std::error_code ec;
    // No address-reuse option is set, so the bind fails while any socket holds the port; any error
    // gives no listener.
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(LOOPBACK, port), ec);
    if (!ec) acceptor.listen(8, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

// A UDP peer and a TCP listener on the same port number.
struct BothTarget {
    explicit BothTarget(asio::io_context& io) {
        // Up to 50 UDP ports are tried until the same number can also be listened on for TCP; if
        // every try fails, stream stays empty, which the tests check first.
        for (int i = 0; i < 50 && !stream; ++i) {
            datagram.emplace(io);
            stream = tcp_listen(io, datagram->port());
        }
    }
    std::uint16_t port() const { return datagram->port(); }
    std::optional<UdpPeer> datagram;
    std::optional<tcp::acceptor> stream;
};

// A port number free for UDP and TCP alike (connections in TIME_WAIT elsewhere on
// the machine hold TCP ports that no UDP probe sees).
std::string addr_in_use() {
    // The platform's text for an address in use, as the bind error of a rule carries it.
    return platform::os_error_text(asio::error::address_in_use);
}

asio::awaitable<void> sleep_through_cancellation() {
    // The one-hour timer keeps the task waiting well past any stop wait, so only an abort ends it
    // in time.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(StartRule, ABothRuleForwardsEachProtocolToTheTrimmedTarget) {
    runtime::Runtime rt(4);
    asio::io_context io;
    BothTarget target(io);
    ASSERT_TRUE(target.stream);
    const std::uint16_t port = free_port();
    // Blanks and an ideographic space around the target.
    auto started = start(rt, make_rule(model::Protocol::Both, port,
                                       fmt::format(" \t127.0.0.1:{}\u3000", target.port())));
    ASSERT_TRUE(started) << started.error().full();
    // A both-protocol rule runs two tasks.
    EXPECT_EQ(started->tasks.size(), 2u);

    UdpPeer client(io);
    client.send_to("datagram", udp::endpoint(LOOPBACK, port));
    const auto got = target.datagram->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "datagram");

    tcp::socket connection(io);
    connection.connect(tcp::endpoint(LOOPBACK, port));
    // The acceptor is polled without blocking inside eventually, so a missing connection fails the
    // check instead of hanging.
    target.stream->non_blocking(true);
    std::optional<tcp::socket> accepted;
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        auto s = target.stream->accept(ec);
        if (!ec) accepted.emplace(std::move(s));
        return accepted.has_value();
    }));
    // One TCP connection and one UDP session of the same rule, counted together.
    const auto& stats = *started->stats;
    // The UDP session and the TCP connection add up to 2 in the rule's shared counters.
    EXPECT_TRUE(eventually([&] { return stats.active_conns.load() == 2u; }));
    EXPECT_EQ(stats.total_conns.load(), 2u);

    stop(rt, std::move(*started));
}

TEST(StartRule, AFailedStartKeepsNoSocketBound) {
    runtime::Runtime rt(2);
    asio::io_context io;
    const auto p = [](std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); };

    enum class Taken { None, Udp, Tcp };
    const struct {
        model::Protocol protocol;
        Taken taken;
        std::string target;
        std::string (*expected)(std::uint16_t port);
    } cases[] = {
        {model::Protocol::Udp, Taken::Udp, "127.0.0.1:53",
         [](std::uint16_t port) {
             return fmt::format("UDP bind 127.0.0.1:{} failed: {}", port, addr_in_use());
         }},
        {model::Protocol::Udp, Taken::None, "nothing.invalid:53",
         [](std::uint16_t) { return std::string("解析 UDP 目标 nothing.invalid:53 失败"); }},
        {model::Protocol::Udp, Taken::None, " [::1]:53 ",
         [](std::uint16_t) { return std::string("UDP 目标 [::1]:53 没有可用地址"); }},
        {model::Protocol::Tcp, Taken::Tcp, "127.0.0.1:53",
         [](std::uint16_t port) {
             return fmt::format("TCP bind 127.0.0.1:{} failed: {}", port, addr_in_use());
         }},
        // TCP is bound first: its failure leaves UDP unbound ...
        {model::Protocol::Both, Taken::Tcp, "127.0.0.1:53",
         [](std::uint16_t port) {
             return fmt::format("TCP bind 127.0.0.1:{} failed: {}", port, addr_in_use());
         }},
        // ... and a UDP failure closes the TCP listener again.
        {model::Protocol::Both, Taken::Udp, "127.0.0.1:53",
         [](std::uint16_t port) {
             return fmt::format("UDP bind 127.0.0.1:{} failed: {}", port, addr_in_use());
         }},
        {model::Protocol::Both, Taken::None, "nothing.invalid:53",
         [](std::uint16_t) { return std::string("解析 UDP 目标 nothing.invalid:53 失败"); }},
    };
    for (const auto& c : cases) {
        std::optional<UdpPeer> udp_taken;
        std::optional<tcp::acceptor> tcp_taken;
        // Each case gets a fresh port, which is then occupied for UDP, for TCP or not at all.
        const std::uint16_t port = free_port();
        if (c.taken == Taken::Udp) udp_taken.emplace(io, port);
        if (c.taken == Taken::Tcp) {
            tcp_taken = tcp_listen(io, port);
            ASSERT_TRUE(tcp_taken);
        }
        SCOPED_TRACE(fmt::format("{} {} {}", model::display(c.protocol), p(port), c.target));

        auto started = start(rt, make_rule(c.protocol, port, c.target));
        ASSERT_FALSE(started);
        // For an unresolvable target, only the short text is fixed; the second link of the chain
        // holds the system resolver's cause.
        if (c.target.find("invalid") != std::string::npos) {
            EXPECT_EQ(started.error().short_text(), c.expected(port));
            EXPECT_EQ(started.error().chain().size(), 2u);
        } else {
            EXPECT_EQ(started.error().full(), c.expected(port));
        }
        // The protocol that was not taken beforehand must be free again, so the failed start left
        // no socket bound.
        if (c.taken != Taken::Udp && model::has_udp(c.protocol)) {
            EXPECT_TRUE(udp_port_free(port));
        }
        if (c.taken != Taken::Tcp && model::has_tcp(c.protocol)) {
            EXPECT_TRUE(tcp_port_free(port));
        }
    }
}

TEST(StartRule, ARuleStartedAgainCountsFromZero) {
    runtime::Runtime rt(2);
    asio::io_context io;
    UdpPeer target(io);
    const std::uint16_t port = free_port();
    const auto rule =
        make_rule(model::Protocol::Udp, port, fmt::format("127.0.0.1:{}", target.port()));
    UdpPeer client(io);

    // Each round expects bytes in 4 for ping and bytes out 5 for the five-character reply, counted
    // from zero again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto started = start(rt, rule);
        ASSERT_TRUE(started) << started.error().full();
        const auto stats = started->stats;
        EXPECT_EQ(stats->active_conns.load(), 0u);
        EXPECT_EQ(stats->total_conns.load(), 0u);
        EXPECT_EQ(stats->bytes_in.load(), 0u);
        EXPECT_EQ(stats->bytes_out.load(), 0u);

        client.send_to("ping", udp::endpoint(LOOPBACK, port));
        const auto got = target.receive();
        ASSERT_TRUE(got);
        target.send_to("pong!", got->from);
        ASSERT_TRUE(client.receive());
        EXPECT_EQ(stats->total_conns.load(), 1u);
        EXPECT_EQ(stats->bytes_in.load(), 4u);
        EXPECT_EQ(stats->bytes_out.load(), 5u);

        stop(rt, std::move(*started));
        // The session's place is given back once its task has ended.
        EXPECT_TRUE(eventually([&] { return stats->active_conns.load() == 0u; }));
    }
}

#ifndef _WIN32
// A target that closes every connection at once, before the client does.
asio::awaitable<void> close_every_connection(tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(tcp_test::use_tuple);
        // An accept error, as on abort or close, ends the loop.
        if (ec) co_return;
        socket.close(ec);
    }
}

// A client that connects, reads to the end of the stream and closes.
asio::awaitable<bool> short_connection(tcp::endpoint endpoint) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, tcp_test::use_tuple);
    if (ec) co_return false;
    const auto read = co_await tcp_test::read_to_end(socket);
    // Success means the stream ended with a clean end-of-file.
    co_return read.end == asio::error::eof;
}

// The rule's side of each connection closed first (after the target's end), so each
// waits in TIME_WAIT on the listen port; Linux would refuse a plain bind of the port
// for a minute.
TEST(StartRule, ABusyTcpRuleStoppedAndStartedAgainAtOnceListens) {
    // Up to a hundred connections run at once, and each holds sockets at the client, the rule and
    // the target in this process.
    raise_descriptor_limit();
    runtime::Runtime rt(4);
    runtime::Runtime peers(2);
    tcp::acceptor target = tcp_test::listen_on_loopback(peers.io());
    auto target_task = peers.spawn(close_every_connection(target));
    const auto rule = make_rule(model::Protocol::Tcp, free_port(),
                                fmt::format("127.0.0.1:{}", target.local_endpoint().port()));
    const tcp::endpoint listen(LOOPBACK, rule.listen.port);

    auto started = start(rt, rule);
    ASSERT_TRUE(started) << started.error().full();
    // 20 batches of 100 give the 2000 connections expected in total.
    constexpr int batches = 20, batch = 100;
    for (int b = 0; b < batches; ++b) {
        std::vector<runtime::TaskHandle<bool>> clients;
        for (int i = 0; i < batch; ++i) clients.push_back(peers.spawn(short_connection(listen)));
        for (auto& client : clients) {
            ASSERT_TRUE(client.wait_for(30s));
            ASSERT_EQ(client.take_value(), std::optional<bool>(true));
        }
    }
    EXPECT_EQ(started->stats->total_conns.load(), std::uint64_t(batches * batch));
    const auto stats = started->stats;
    // All connections have ended before the stop, so no live connection holds the port.
    ASSERT_TRUE(eventually([&] { return stats->active_conns.load() == 0u; }));
    stop(rt, std::move(*started));
    ASSERT_FALSE(tcp_port_free(rule.listen.port)) << "no connection waits in TIME_WAIT";

    // The new listener must bind although connections on the port still wait in TIME_WAIT.
    auto again = start(rt, rule);
    ASSERT_TRUE(again) << again.error().full();
    auto served = peers.spawn(short_connection(listen));
    ASSERT_TRUE(served.wait_for(10s));
    EXPECT_EQ(served.take_value(), std::optional<bool>(true));
    EXPECT_EQ(again->stats->total_conns.load(), 1u);
    stop(rt, std::move(*again));
    // The target's loop only ends on an error, so it is aborted.
    target_task.abort();
    EXPECT_TRUE(target_task.wait_for(5s));
}
#endif

TEST(RunningRuleStop, ListenersThatEndOnCancellationAreNotWaitedForLonger) {
    runtime::Runtime rt(2);
    LogCapture logs;
    asio::io_context io;
    BothTarget target(io);
    ASSERT_TRUE(target.stream);
    const std::uint16_t port = free_port();
    auto started = start(
        rt, make_rule(model::Protocol::Both, port, fmt::format("127.0.0.1:{}", target.port())));
    ASSERT_TRUE(started) << started.error().full();
    // The handles are copied before the rule is moved into stop, so they can be checked
    // afterwards.
    const auto tasks = started->tasks;

    const auto before = std::chrono::steady_clock::now();
    // The wait per task is an hour, so ending in under 30 s shows that the listeners ended on
    // cancellation rather than running into the wait.
    stop(rt, std::move(*started), 1h);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    for (const auto& task : tasks) {
        EXPECT_TRUE(task.is_finished());
        EXPECT_FALSE(task.failed());
    }
    EXPECT_TRUE(
        logs.contains(log::Level::Info, fmt::format("TCP 监听停止: Some(127.0.0.1:{})", port)));
    EXPECT_TRUE(
        logs.contains(log::Level::Info, fmt::format("UDP 监听停止: Some(127.0.0.1:{})", port)));
}

TEST(RunningRuleStop, ATaskThatOutlivesItsWaitIsAborted) {
    runtime::Runtime rt(2);
    runtime::CancellationToken cancel;
    auto stubborn = rt.spawn(sleep_through_cancellation());
    // A RunningRule is built directly from one task that ignores cancellation, a token and fresh
    // counters.
    RunningRule rule{{stubborn}, cancel, std::make_shared<forwarder::RuleStats>()};
    stop(rt, std::move(rule), 50ms);
    EXPECT_TRUE(cancel.is_cancelled());
    ASSERT_TRUE(stubborn.wait_for(5s));
    // The task outlived the 50 ms wait, so it was aborted, which shows up as a failed task.
    EXPECT_TRUE(stubborn.failed());
}

TEST(StopAllRules, StopsEveryRuleAndEmptiesTheMap) {
    runtime::Runtime rt(2);
    LogCapture logs;
    asio::io_context io;
    UdpPeer target(io);
    forwarder::RunningMap running;
    // Stopping an empty map does nothing and leaves it empty.
    rt.block_on(forwarder::stop_all_rules(running));
    EXPECT_TRUE(running.empty());

    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
        const auto port = free_port();
        auto rule =
            make_rule(model::Protocol::Udp, port, fmt::format("127.0.0.1:{}", target.port()));
        // The ids are set by hand so that the two rules get distinct keys in the map.
        rule.id = model::RuleId(model::RuleId::Bytes{static_cast<std::uint8_t>(i + 1)});
        auto started = start(rt, rule);
        ASSERT_TRUE(started) << started.error().full();
        running.emplace(rule.id, std::move(*started));
        ports.push_back(port);
    }
    rt.block_on(forwarder::stop_all_rules(running));
    EXPECT_TRUE(running.empty());
    for (const auto port : ports) {
        EXPECT_TRUE(
            logs.contains(log::Level::Info, fmt::format("UDP 监听停止: Some(127.0.0.1:{})", port)));
    }
}
