// Peers that misbehave: targets that stall, reset or half-close first, a client
// that never reads its replies. Each case is bounded in time and ends with the
// rule's counters back where they belong and no connection task left.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/relay_fixture.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace kavlion::tcp_test;

namespace {

// Writes from the test's thread without waiting until the path to the peer is full:
// the writes have not moved for a while. Bounded in bytes as well as in time.
// The number of bytes written.
std::size_t fill_until_stalled(tcp::socket& socket) {
    socket.non_blocking(true);
    const std::vector<char> chunk(65536, 'x');
    std::size_t written = 0;
    int idle_polls = 0;
    while (idle_polls < 20 && written < (512u << 20)) {
        std::error_code ec;
        const auto n = socket.write_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block) {
            ++idle_polls;
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (ec) break;
        idle_polls = 0;
        written += n;
    }
    socket.non_blocking(false);
    return written;
}

class FaultyPeers : public RelayFixture {
protected:
    // Once the rule is stopped: no connection task is left and nothing went wrong
    // enough to be logged.
    void expect_clean_end(TcpRule& rule) {
        EXPECT_TRUE(rule.stop());
        EXPECT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
        for (const auto& line : logs.lines()) {
            EXPECT_NE(line.level, log::Level::Warn) << line.message;
            EXPECT_NE(line.level, log::Level::Error) << line.message;
        }
    }
};

// A target that accepts and never reads stalls one direction only: its replies
// still reach the client, and stopping the rule ends the connection.
TEST_F(FaultyPeers, ATargetThatNeverReadsStallsOnlyItsOwnDirection) {
    TcpRule rule(rt, target_text);
    auto client = connect(rule);
    auto server = accept_at_target();
    ASSERT_TRUE(client && server);

    EXPECT_GT(fill_until_stalled(*client), 0u);
    ASSERT_EQ(run_for(peers, write_text(*server, "still answering")), true);
    EXPECT_EQ(run_for(peers, read_exactly(*client, 15)), "still answering");
    EXPECT_EQ(rule.stats->active_conns, 1u);

    ASSERT_TRUE(rule.stop());
    EXPECT_EQ(run_for(peers, sees_closed(*client)), true);
    expect_clean_end(rule);
    EXPECT_EQ(rule.stats->bytes_in, 0u);
    EXPECT_EQ(rule.stats->bytes_out, 0u);
}

// A client that never reads what the target sends still gets its own requests
// through; when it finally goes away unread, the target sees the end.
TEST_F(FaultyPeers, AClientThatNeverReadsItsRepliesStillSendsAndItsEndReachesTheTarget) {
    TcpRule rule(rt, target_text);
    auto client = connect(rule);
    auto server = accept_at_target();
    ASSERT_TRUE(client && server);

    EXPECT_GT(fill_until_stalled(*server), 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run_for(peers, write_text(*client, "ping")), true);
        EXPECT_EQ(run_for(peers, read_exactly(*server, 4)), "ping");
    }
    // Closed with unread data, the client's socket resets the connection.
    client->close();
    EXPECT_EQ(run_for(peers, sees_closed(*server)), true);
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    EXPECT_EQ(rule.stats->bytes_in, 0u);
    EXPECT_EQ(rule.stats->bytes_out, 0u);
    expect_clean_end(rule);
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::size_t size) {
    const std::vector<char> bytes(size, 'y');
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

// A target that resets in the middle of a long upload ends the client's upload with
// an error instead of leaving it waiting.
TEST_F(FaultyPeers, ATargetResettingMidUploadFailsTheClientsWrite) {
    TcpRule rule(rt, target_text);
    auto client = connect(rule);
    auto server = accept_at_target();
    ASSERT_TRUE(client && server);

    auto upload = peers.spawn(write_all(*client, 32u << 20));
    EXPECT_EQ(run_for(peers, read_exactly(*server, 65536)).value_or("").size(), 65536u);
    server->set_option(asio::socket_base::linger(true, 0));
    server->close();

    ASSERT_TRUE(upload.wait_for(20s));
    EXPECT_EQ(upload.take_value(), false);
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    EXPECT_EQ(rule.stats->total_conns, 1u);
    EXPECT_EQ(rule.stats->bytes_in, 0u);
    expect_clean_end(rule);
}

// A target that says its piece and half-closes before reading anything still gets
// what the client sends afterwards; both directions are counted once done.
TEST_F(FaultyPeers, ATargetThatHalfClosesFirstStillReceivesTheClientsRest) {
    TcpRule rule(rt, target_text);
    auto client = connect(rule);
    auto server = accept_at_target();
    ASSERT_TRUE(client && server);

    ASSERT_EQ(run_for(peers, write_text(*server, "banner")), true);
    server->shutdown(tcp::socket::shutdown_send);
    const auto banner = run_for(peers, read_to_end(*client));
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->text, "banner");
    EXPECT_EQ(banner->end, asio::error::eof);

    ASSERT_EQ(run_for(peers, write_text(*client, "late words")), true);
    client->shutdown(tcp::socket::shutdown_send);
    const auto late = run_for(peers, read_to_end(*server));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->text, "late words");
    EXPECT_EQ(late->end, asio::error::eof);

    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    EXPECT_EQ(rule.stats->bytes_in, 10u);
    EXPECT_EQ(rule.stats->bytes_out, 6u);
    expect_clean_end(rule);
}

// Many connections to a target that accepts and then does nothing at all: the stop
// ends every one of them, whatever each was waiting for.
TEST_F(FaultyPeers, StopEndsEveryConnectionToAStalledTarget) {
    TcpRule rule(rt, target_text);
    std::vector<tcp::socket> clients;
    std::vector<tcp::socket> servers;
    for (int i = 0; i < 20; ++i) {
        auto client = connect(rule);
        auto server = accept_at_target();
        ASSERT_TRUE(client && server);
        if (i % 2 == 0) fill_until_stalled(*client);
        clients.push_back(std::move(*client));
        servers.push_back(std::move(*server));
    }
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 20; }));

    ASSERT_TRUE(rule.stop());
    for (auto& client : clients) EXPECT_EQ(run_for(peers, sees_closed(client)), true);
    expect_clean_end(rule);
    EXPECT_EQ(rule.stats->total_conns, 20u);
}

}  // namespace
