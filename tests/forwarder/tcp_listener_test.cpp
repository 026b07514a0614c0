/*
 * Runs a TCP forwarding rule on one runtime against a target on a second runtime, and checks the
 * listener's start and stop log lines, the release of its port after stop or abort, admission
 * against the shared connection limit, and how stop ends open connections. HoldingTarget spawns an
 * accept loop that keeps every accepted socket and counts it atomically. The test thread can poll
 * that count while the loop runs, and gets the socket vector only once the loop has ended. Each
 * test builds the target first, then the rule pointed at the target's address text, and reads the
 * rule's stats counters through eventually while connections settle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "support/tcp_harness.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace kavlion::tcp_test;

namespace {

// A target that accepts every connection and keeps it open.
class HoldingTarget {
public:
    explicit HoldingTarget(runtime::Runtime& peers)
        : acceptor_(listen_on_loopback(peers.io())),
          task_(peers.spawn(accept_all(acceptor_, accepted_, count_))) {}
    // Stopping the loop in the destructor body keeps it from touching accepted_ or count_ after
    // they are destroyed.
    ~HoldingTarget() { close(); }

    // The address text a rule is given as its target.
    std::string text() const { return fmt::format("127.0.0.1:{}", port_); }
    std::size_t count() const { return count_; }

    // The accepted connections, once accepting has ended.
    std::vector<tcp::socket>& close() {
        // A loop that has already finished is not aborted again, so a second close() just returns
        // the same vector; the wait is what makes the vector usable from the test thread.
        if (task_.valid() && !task_.is_finished()) {
            task_.abort();
            EXPECT_TRUE(task_.wait_for(5s));
        }
        return accepted_;
    }

private:
    tcp::acceptor acceptor_;
    // Reads the port the system chose; this works because acceptor_ is declared, and so
    // initialised, before it.
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::vector<tcp::socket> accepted_;
    // Atomic because the accept loop on the peers runtime writes it while the test thread reads it
    // through count().
    std::atomic<std::size_t> count_{0};
    // Declared last, so the loop is spawned only after every member it uses has been built.
    runtime::TaskHandle<void> task_;
};

class TcpListener : public ::testing::Test {
protected:
    // The rule under test and the test's own clients and targets run on separate runtimes.
    runtime::Runtime rt{4};
    runtime::Runtime peers{2};
    LogCapture logs;
};

TEST_F(TcpListener, StartAndStopLinesShowTheLocalAddressAndStopFreesThePort) {
    HoldingTarget target(peers);
    TcpRule rule(rt, target.text());
    // The listener prints its local address wrapped as Some(...), so the expected start and stop
    // lines wrap it the same way.
    const std::string local = fmt::format("Some(127.0.0.1:{})", rule.port);
    EXPECT_TRUE(logs.wait_for(log::Level::Info, "TCP 监听启动: " + local, 5s));

    ASSERT_TRUE(rule.stop());
    EXPECT_FALSE(rule.task.failed());
    EXPECT_TRUE(logs.contains(log::Level::Info, "TCP 监听停止: " + local));
    // The port is free again, as a restart of the rule needs it.
    tcp::acceptor again(peers.io());
    again.open(tcp::v4());
    std::error_code bind_error;
    again.bind(rule.endpoint(), bind_error);
    EXPECT_FALSE(bind_error) << bind_error.message();
}

// Every worker accepts on its own copy of the listening socket; an abort, which
// ends the listener without its orderly stop, must still close all of them.
TEST_F(TcpListener, AbortedListenerFreesThePort) {
    HoldingTarget target(peers);
    TcpRule rule(rt, target.text());
    ASSERT_TRUE(logs.wait_for(log::Level::Info,
                              fmt::format("TCP 监听启动: Some(127.0.0.1:{})", rule.port), 5s));
    rule.task.abort();
    ASSERT_TRUE(rule.task.wait_for(5s));
    tcp::acceptor again(peers.io());
    again.open(tcp::v4());
    // The bind is retried through eventually, so the port only has to become free within its wait
    // after the aborted task is seen finished.
    EXPECT_TRUE(eventually([&] {
        std::error_code bind_error;
        again.bind(rule.endpoint(), bind_error);
        return !bind_error;
    }));
}

TEST_F(TcpListener, ConnectionBeyondTheLimitIsAcceptedAndClosedAtOnce) {
    // At the limit each relayed connection holds four descriptors in this process (client,
    // listener side, outgoing side, target side), so the descriptor limit is raised first.
    raise_descriptor_limit();
    HoldingTarget target(peers);
    // The five parameters start_rule passes, so the limit is the production default.
    TcpRule rule(rt, target.text(), {.production_defaults = true});
    constexpr std::size_t limit = forwarder::MAX_TCP_CONNECTIONS;

    // In batches the listener keeps up with, so that no SYN meets a full backlog
    // and waits a second for its retransmission.
    std::vector<tcp::socket> clients;
    // Each round opens 64 more connections and waits until the target has accepted as many as have
    // been opened before the next round starts.
    while (clients.size() < limit) {
        ASSERT_EQ(run_for(peers, connect_many(rule.endpoint(), 64, clients), 60s), true);
        ASSERT_TRUE(eventually([&] { return target.count() == clients.size(); }, 60s))
            << target.count();
    }
    // With the limit reached, every connection is both live and counted once.
    EXPECT_EQ(rule.stats->active_conns, limit);
    EXPECT_EQ(rule.stats->total_conns, limit);

    // The handshake still completes; the refusal shows as an immediate close and a warning that
    // names the client's port.
    auto refused = connect_now(peers, rule.endpoint());
    ASSERT_TRUE(refused);
    const std::string line =
        fmt::format("TCP 连接数达到上限，拒绝 127.0.0.1:{}", refused->local_endpoint().port());
    EXPECT_EQ(run_for(peers, sees_closed(*refused)), true);
    EXPECT_TRUE(logs.wait_for(log::Level::Warn, line, 5s)) << line;
    // A refused connection adds to neither counter.
    EXPECT_EQ(rule.stats->total_conns, limit);
    EXPECT_EQ(rule.stats->active_conns, limit);

    // Connections that end make room again (a reset ends them whatever the target does).
    for (std::size_t i = 0; i < 24; ++i) {
        // Linger on with a zero timeout makes close() send a reset, so these relays end without
        // waiting on the target.
        clients[i].set_option(asio::socket_base::linger(true, 0));
        clients[i].close();
    }
    // 24 ended connections leave room below the limit; one new admission then gives active limit -
    // 23 and total limit + 1.
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == limit - 24; }));
    auto admitted = connect_now(peers, rule.endpoint());
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(eventually([&] { return target.count() == limit + 1; }));
    EXPECT_EQ(rule.stats->total_conns, limit + 1);
    EXPECT_EQ(rule.stats->active_conns, limit - 23);
    // The refusal line appears exactly once, so the later admission did not log it again.
    EXPECT_EQ(logs.count(log::Level::Warn, line), 1u);

    clients.clear();
    admitted->close();
    // Ends the accept loop and drops every target-side socket, so with the clients gone every
    // relay can finish and active_conns can fall to 0.
    target.close().clear();
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }, 60s))
        << rule.stats->active_conns;
}

TEST_F(TcpListener, RuleWhoseSessionsFillTheLimitRefusesTcp) {
    HoldingTarget target(peers);
    // TCP admission reads this shared counter, so presetting it to the limit fills the rule before
    // any TCP connection exists.
    auto stats = std::make_shared<forwarder::RuleStats>();
    stats->active_conns = forwarder::MAX_TCP_CONNECTIONS;  // as many live UDP sessions
    TcpRule rule(rt, target.text(), {.production_defaults = true, .stats = stats});

    auto refused = connect_now(peers, rule.endpoint());
    ASSERT_TRUE(refused);
    EXPECT_EQ(run_for(peers, sees_closed(*refused)), true);
    EXPECT_TRUE(logs.wait_for(
        log::Level::Warn,
        fmt::format("TCP 连接数达到上限，拒绝 127.0.0.1:{}", refused->local_endpoint().port()),
        5s));
    // The refused connection is not counted in total_conns.
    EXPECT_EQ(stats->total_conns, 0u);
    EXPECT_EQ(stats->active_conns, forwarder::MAX_TCP_CONNECTIONS);

    stats->active_conns -= 1;  // one session ended
    // With one slot free the connection is admitted, which raises active_conns back to the limit
    // and total_conns to 1.
    auto admitted = connect_now(peers, rule.endpoint());
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(eventually([&] { return target.count() == 1; }));
    EXPECT_EQ(stats->total_conns, 1u);
    EXPECT_EQ(stats->active_conns, forwarder::MAX_TCP_CONNECTIONS);
}

TEST_F(TcpListener, StopClosesEveryOpenConnectionAndCountsNothingForThem) {
    HoldingTarget target(peers);
    TcpRule rule(rt, target.text());
    std::vector<tcp::socket> clients;
    ASSERT_EQ(run_for(peers, connect_many(rule.endpoint(), 3, clients)), true);
    // All three connections must be accepted at the target before any data is sent.
    ASSERT_TRUE(eventually([&] { return target.count() == 3; }));
    for (auto& client : clients) {
        ASSERT_EQ(run_for(peers, write_text(client, "hello")), true);
    }
    // Accepting ends before the server sockets are used, since close() hands them out only then.
    auto& servers = target.close();
    for (auto& server : servers) {
        ASSERT_EQ(run_for(peers, read_exactly(server, 5)), "hello");
        ASSERT_EQ(run_for(peers, write_text(server, "world")), true);
    }
    for (auto& client : clients) ASSERT_EQ(run_for(peers, read_exactly(client, 5)), "world");

    ASSERT_TRUE(rule.stop());
    EXPECT_TRUE(logs.contains(log::Level::Info,
                              fmt::format("TCP 监听停止: Some(127.0.0.1:{})", rule.port)));
    for (auto& client : clients) EXPECT_EQ(run_for(peers, sees_closed(client)), true);
    for (auto& server : servers) EXPECT_EQ(run_for(peers, sees_closed(server)), true);
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    // hello and world were relayed on every connection, yet the counters stay 0 because stop ended
    // the connections; total_conns still keeps all 3.
    EXPECT_EQ(rule.stats->bytes_in, 0u);
    EXPECT_EQ(rule.stats->bytes_out, 0u);
    EXPECT_EQ(rule.stats->total_conns, 3u);
}

}  // namespace
