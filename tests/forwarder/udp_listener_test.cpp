#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "forwarder/rule_start.hpp"
#include "platform/os_error.hpp"
#include "udp_listener_fixture.hpp"

using namespace kavlion;
using namespace kavlion::test;

TEST_F(UdpListenerTest, AClientsFirstDatagramCreatesItsSessionAndLaterOnesUseIt) {
    start();
    EXPECT_TRUE(
        logs.wait_for(log::Level::Info, fmt::format("UDP 监听启动: Some({})", listen_text()), 3s));

    UdpPeer client(io);
    client.send_to("hello", listen);
    const auto first = target.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "hello");
    EXPECT_EQ(first->from.address(), LOOPBACK);
    EXPECT_NE(first->from.port(), listen.port());
    EXPECT_EQ(total(), 1u);
    EXPECT_EQ(active(), 1u);
    EXPECT_EQ(bytes_in(), 5u);

    client.send_to("again!", listen);
    const auto second = target.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "again!");
    EXPECT_EQ(second->from, first->from);
    EXPECT_EQ(total(), 1u);
    EXPECT_EQ(bytes_in(), 11u);

    // An empty datagram is a datagram like any other: it makes a session and
    // arrives empty, from a port of its own.
    UdpPeer quiet(io);
    quiet.send_to("", listen);
    const auto empty = target.receive();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data, "");
    EXPECT_NE(empty->from.port(), first->from.port());
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(active(), 2u);
    EXPECT_EQ(bytes_in(), 11u);
    EXPECT_EQ(bytes_out(), 0u);
}

TEST_F(UdpListenerTest, EachClientGetsOnlyItsOwnRepliesFromTheListenAddress) {
    start();
    UdpPeer a(io);
    UdpPeer b(io);
    a.send_to("from-a", listen);
    b.send_to("from-b", listen);
    std::map<std::string, udp::endpoint> upstream_of;
    for (int i = 0; i < 2; ++i) {
        const auto got = target.receive();
        ASSERT_TRUE(got);
        upstream_of[got->data] = got->from;
    }
    ASSERT_EQ(upstream_of.size(), 2u);
    EXPECT_NE(upstream_of["from-a"], upstream_of["from-b"]);

    target.send_to("reply-a", upstream_of["from-a"]);
    target.send_to("reply-b", upstream_of["from-b"]);
    target.send_to("reply-a2", upstream_of["from-a"]);
    for (const auto& [peer, expected] :
         {std::pair{&a, "reply-a"}, std::pair{&b, "reply-b"}, std::pair{&a, "reply-a2"}}) {
        const auto got = peer->receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, expected);
        EXPECT_EQ(got->from, listen);
    }
    EXPECT_FALSE(a.receive(200ms));
    EXPECT_FALSE(b.receive(200ms));
    EXPECT_EQ(bytes_out(), 7u + 7u + 8u);
    EXPECT_EQ(total(), 2u);
}

// Datagrams of many clients that arrive together are sent on by the workers of
// their sessions: each still reaches the target once, from its client's own port,
// in the order the client sent them.
TEST_F(UdpListenerTest, DatagramsOfManyClientsAtOnceKeepTheirPortAndOrder) {
    start();
    constexpr int CLIENTS = 12;
    constexpr int EACH = 10;
    std::vector<std::unique_ptr<UdpPeer>> clients;
    for (int c = 0; c < CLIENTS; ++c) clients.push_back(std::make_unique<UdpPeer>(io));
    for (int j = 0; j < EACH; ++j) {
        for (int c = 0; c < CLIENTS; ++c) clients[c]->send_to(fmt::format("{}:{}", c, j), listen);
    }

    std::map<std::uint16_t, std::vector<std::string>> by_port;
    for (int i = 0; i < CLIENTS * EACH; ++i) {
        const auto got = target.receive();
        ASSERT_TRUE(got) << "datagrams received: " << i;
        by_port[got->from.port()].push_back(got->data);
    }
    ASSERT_EQ(by_port.size(), static_cast<std::size_t>(CLIENTS));
    std::set<std::string> clients_seen;
    for (const auto& [port, data] : by_port) {
        ASSERT_EQ(data.size(), static_cast<std::size_t>(EACH)) << "port " << port;
        const std::string client = data.front().substr(0, data.front().find(':'));
        clients_seen.insert(client);
        for (int j = 0; j < EACH; ++j) EXPECT_EQ(data[j], fmt::format("{}:{}", client, j));
    }
    EXPECT_EQ(clients_seen.size(), static_cast<std::size_t>(CLIENTS));
    EXPECT_FALSE(target.receive(100ms));
    EXPECT_EQ(total(), static_cast<std::uint64_t>(CLIENTS));
}

TEST_F(UdpListenerTest, AFullMapRefusesEveryDatagramOfANewClientAndNothingElse) {
    start(2);
    UdpPeer a(io);
    UdpPeer b(io);
    UdpPeer c(io);
    a.send_to("a", listen);
    b.send_to("b", listen);
    ASSERT_TRUE(target.receive());
    ASSERT_TRUE(target.receive());

    const auto refusal = fmt::format("UDP 会话数达到上限，拒绝 127.0.0.1:{}", c.port());
    c.send_to("c1", listen);
    EXPECT_TRUE(logs.wait_for(log::Level::Warn, refusal, 3s));
    c.send_to("c2", listen);
    EXPECT_TRUE(logs.wait_for(log::Level::Warn, refusal, 3s, 2));

    // The listener handles datagrams in order, so c's would have arrived first.
    a.send_to("a-again", listen);
    const auto next = target.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, "a-again");
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(active(), 2u);
    EXPECT_EQ(bytes_in(), 1u + 1u + 7u);
}

TEST_F(UdpListenerTest, AReplyToAClientThatHasGoneLeavesTheListenerReceiving) {
    // On Windows the reply to a closed port comes back as a reset reported by the
    // listener's next receive; elsewhere the listener hears nothing of it.
    start();
    UdpPeer gone(io);
    gone.send_to("hi", listen);
    const auto got = target.receive();
    ASSERT_TRUE(got);
    gone.close();
    for (int i = 0; i < 5; ++i) target.send_to("late", got->from);
    EXPECT_TRUE(eventually([&] { return bytes_out() == 20u; }));

    UdpPeer next(io);
    next.send_to("still served", listen);
    const auto served = target.receive();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->data, "still served");
    EXPECT_EQ(total(), 2u);
}

namespace {

// Notes active_conns at the moment the stop line is written.
class StopLineProbe : public log::Destination {
  public:
    explicit StopLineProbe(forwarder::SharedStats stats) : stats_(std::move(stats)) {}
    void write(const log::Event& event) override {
        std::lock_guard lock(mutex_);
        if (std::string_view(event.message).starts_with("UDP 监听停止")) {
            stop_line = std::string(event.message);
            active_at_stop_line = stats_->active_conns.load();
        } else {
            others.emplace_back(event.message);
        }
    }
    std::mutex mutex_;
    std::string stop_line;
    std::uint32_t active_at_stop_line = 1000;
    std::vector<std::string> others;

  private:
    forwarder::SharedStats stats_;
};

}  // namespace

TEST_F(UdpListenerTest, StoppingEndsEverySessionQuietlyBeforeTheStopLine) {
    start();
    std::vector<std::unique_ptr<UdpPeer>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<UdpPeer>(io));
        clients.back()->send_to("x", listen);
    }
    ASSERT_TRUE(eventually([&] { return active() == 40u; }));

    auto probe = std::make_shared<StopLineProbe>(stats);
    log::install(probe);
    cancel.cancel();
    ASSERT_TRUE(listener.wait_for(5s));
    std::lock_guard lock(probe->mutex_);
    EXPECT_EQ(probe->stop_line, fmt::format("UDP 监听停止: Some({})", listen_text()));
    EXPECT_EQ(probe->active_at_stop_line, 0u);
    EXPECT_TRUE(probe->others.empty());
}

TEST(UdpListener, StartAndStopLinesShowNoneWithoutALocalAddress) {
    runtime::Runtime rt(2);
    LogCapture logs;
    runtime::CancellationToken cancel;
    // A socket that was never opened: no address, and every receive fails.
    forwarder::UdpBinding binding{std::make_shared<udp::socket>(rt.io()),
                                  udp::endpoint(LOOPBACK, 9)};
    auto listener = rt.spawn(forwarder::run_udp_listener(rt, std::move(binding), cancel,
                                                         std::make_shared<forwarder::RuleStats>()));
    EXPECT_TRUE(logs.wait_for(log::Level::Info, "UDP 监听启动: None", 3s));
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
    ASSERT_TRUE(listener.wait_for(5s));
    EXPECT_TRUE(logs.contains(log::Level::Info, "UDP 监听停止: None"));
    EXPECT_EQ(logs.lines().size(), 2u);
}

// A rule as production starts it gets the real limit of 4096 sessions.
TEST(UdpListener, ARuleHoldsAtMostMaxUdpSessions) {
    raise_descriptor_limit();
    runtime::Runtime rt(4);
    LogCapture logs;
    asio::io_context io;
    UdpPeer target(io);
    const std::uint16_t port = free_port();
    model::Rule rule;
    rule.protocol = model::Protocol::Udp;
    rule.listen = {{127, 0, 0, 1}, port};
    rule.target = fmt::format("127.0.0.1:{}", target.port());
    auto started = rt.block_on(forwarder::start_rule(rt, rule));
    ASSERT_TRUE(started) << started.error().full();
    const udp::endpoint listen(LOOPBACK, port);
    const auto& stats = *started->stats;

    // In batches, resending a batch until all of it has a session: datagrams that
    // overflow a receive buffer are lost, and a resend only reaches the same session.
    constexpr std::size_t BATCH = 128;
    std::vector<std::unique_ptr<UdpPeer>> clients;
    while (clients.size() < forwarder::MAX_UDP_SESSIONS) {
        const std::size_t from = clients.size();
        for (std::size_t i = 0; i < BATCH; ++i) clients.push_back(std::make_unique<UdpPeer>(io));
        bool all = false;
        for (int attempt = 0; attempt < 20 && !all; ++attempt) {
            for (std::size_t i = from; i < clients.size(); ++i) clients[i]->send_to("s", listen);
            all = eventually([&] { return stats.active_conns.load() == clients.size(); }, 1s);
        }
        ASSERT_TRUE(all) << "sessions: " << stats.active_conns.load();
    }
    ASSERT_EQ(stats.total_conns.load(), forwarder::MAX_UDP_SESSIONS);

    UdpPeer newcomer(io);
    newcomer.send_to("refused", listen);
    EXPECT_TRUE(logs.wait_for(log::Level::Warn,
                              fmt::format("UDP 会话数达到上限，拒绝 127.0.0.1:{}", newcomer.port()),
                              5s));
    EXPECT_EQ(stats.total_conns.load(), forwarder::MAX_UDP_SESSIONS);

    // A client with a session is still served: its datagram reaches the target.
    for (int i = 0; i < 10000 && target.receive(50ms); ++i) {
    }
    // Datagrams of the batches above may still arrive before it.
    clients.front()->send_to("member", listen);
    bool arrived = false;
    int others = 0;
    for (; others < 20000 && !arrived; ++others) {
        const auto got = target.receive(2s);
        if (!got) break;
        arrived = got->data == "member";
    }
    EXPECT_TRUE(arrived) << "datagrams before giving up: " << others;

    rt.block_on(std::move(*started).stop());
}

// The rule's workers each receive on a socket of their own where the system can
// share a port, yet the port stays the rule's: nobody else's socket binds it while
// the rule runs, and a port another socket holds is refused, whether that socket
// shares its port or not.
TEST_F(UdpListenerTest, ThePortStaysTheRulesOwnWhileItsWorkersShareIt) {
    start();
    ASSERT_TRUE(logs.wait_for(log::Level::Info,
                              fmt::format("UDP 监听启动: Some({})", listen_text()), 3s));
    UdpPeer client(io);
    client.send_to("hello", listen);
    ASSERT_TRUE(target.receive());
    EXPECT_FALSE(udp_port_free(listen.port()));

#ifndef _WIN32
    udp::socket sharing(io, udp::v4());
    sharing.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    sharing.bind(udp::endpoint(LOOPBACK, 0));
    const model::SocketAddressV4 taken{{127, 0, 0, 1}, sharing.local_endpoint().port()};
    auto refused = rt.block_on(
        forwarder::bind_udp_rule(rt, taken, fmt::format("127.0.0.1:{}", target.port())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(),
              fmt::format("UDP bind 127.0.0.1:{} failed: {}", taken.port,
                          platform::os_error_text(asio::error::address_in_use)));
#endif
}

// Each client's datagrams reach the target in the order sent, from a rule's first
// one on: across restarts of the rule, with several workers receiving on the port
// and a target given by name, whose lookup is when the first socket alone receives.
TEST(UdpListener, EveryClientsDatagramsKeepTheirOrderAcrossRestartsOfTheRule) {
    runtime::Runtime rt(4);
    asio::io_context io;
    UdpPeer target(io);
    const std::string target_text = fmt::format("localhost:{}", target.port());
    constexpr int CLIENTS = 8;
    constexpr int RESTARTS = 6;

    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> sending{true};
    std::thread clients([&] {
#ifndef _WIN32
        // On one processor: the system queues what a thread sends on loopback on the
        // processor it runs on, so a thread that moved between two sends could see
        // them overtake each other before any socket of the rule has them.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
#endif
        asio::io_context own;
        std::vector<std::unique_ptr<UdpPeer>> peers;
        for (int c = 0; c < CLIENTS; ++c) peers.push_back(std::make_unique<UdpPeer>(own));
        for (int seq = 0; sending; ++seq) {
            const udp::endpoint to(LOOPBACK, port.load());
            for (int c = 0; c < CLIENTS && to.port() != 0; ++c) {
                peers[c]->send_to(fmt::format("{}:{}", c, seq), to);
            }
            std::this_thread::sleep_for(200us);
        }
    });
    std::map<int, std::vector<int>> seen;  // client -> its numbers in arrival order
    std::atomic<bool> receiving{true};
    std::thread receiver([&] {
        while (receiving) {
            const auto got = target.receive(50ms);
            if (!got) continue;
            const auto colon = got->data.find(':');
            seen[std::stoi(got->data.substr(0, colon))].push_back(
                std::stoi(got->data.substr(colon + 1)));
        }
    });

    // Each rule runs a moment, then stops; the next binds the same port.
    const auto restarts = [&]() -> ::testing::AssertionResult {
        std::uint16_t listen_port = 0;
        for (int round = 0; round < RESTARTS; ++round) {
            runtime::CancellationToken cancel;
            auto binding = rt.block_on(
                forwarder::bind_udp_rule(rt, {{127, 0, 0, 1}, listen_port}, target_text));
            if (!binding) return ::testing::AssertionFailure() << binding.error().full();
            listen_port = binding->socket->local_endpoint().port();
            port = listen_port;
            auto listener = rt.spawn(forwarder::run_udp_listener(
                rt, std::move(*binding), cancel, std::make_shared<forwarder::RuleStats>()));
            std::this_thread::sleep_for(150ms);
            cancel.cancel();
            if (!listener.wait_for(5s)) return ::testing::AssertionFailure() << "no stop";
        }
        return ::testing::AssertionSuccess();
    }();
    sending = false;
    clients.join();
    std::this_thread::sleep_for(100ms);
    receiving = false;
    receiver.join();
    ASSERT_TRUE(restarts);

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(CLIENTS));
    for (const auto& [client, numbers] : seen) {
        EXPECT_GT(numbers.size(), 10u) << "client " << client;
        std::size_t overtaken = 0;
        std::string first;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            if (numbers[i] > numbers[i - 1]) continue;
            if (overtaken++ == 0) first = fmt::format("{} after {}", numbers[i], numbers[i - 1]);
        }
        EXPECT_EQ(overtaken, 0u) << "client " << client << ": " << overtaken
                                 << " datagrams arrived after a newer one, first " << first;
    }
}
