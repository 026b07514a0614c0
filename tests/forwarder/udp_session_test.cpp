#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "forwarder/rule_start.hpp"
#include "forwarder/udp_session.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/os_error.hpp"
#include "support/tcp_harness.hpp"
#include "udp_listener_fixture.hpp"

using namespace kavlion;
using namespace kavlion::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto IDLE = 300ms;

bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

}  // namespace

TEST_F(UdpListenerTest, AnIdleSessionEndsQuietlyAndTheNextDatagramStartsAnother) {
    start(forwarder::MAX_UDP_SESSIONS, IDLE);
    UdpPeer client(io);
    const auto sent = Clock::now();
    client.send_to("once", listen);
    const auto first = target.receive();
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return active() == 0u; }));
    EXPECT_GE(Clock::now() - sent, IDLE);
    EXPECT_EQ(lines_beyond_start(), 0u);

    client.send_to("twice", listen);
    const auto second = target.receive();
    ASSERT_TRUE(second);
    EXPECT_NE(second->from.port(), first->from.port());
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(active(), 1u);
}

TEST_F(UdpListenerTest, TrafficInEitherDirectionKeepsTheSession) {
    start(forwarder::MAX_UDP_SESSIONS, IDLE);
    UdpPeer client(io);
    client.send_to("open", listen);
    const auto opened = target.receive();
    ASSERT_TRUE(opened);

    // Four idle times of traffic, a datagram every third of one: first from the
    // client (the target never answers), then only from the target.
    std::uint64_t replied = 0;
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(IDLE / 3);
        if (i < 12) {
            client.send_to("ping", listen);
            const auto got = target.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->from, opened->from);
        } else {
            target.send_to("pong", opened->from);
            const auto got = client.receive();
            ASSERT_TRUE(got) << "reply " << i;
            EXPECT_EQ(got->from, listen);
            replied += 4;
        }
        EXPECT_EQ(active(), 1u);
    }
    EXPECT_EQ(total(), 1u);
    EXPECT_EQ(bytes_out(), replied);
}

TEST_F(UdpListenerTest, ABurstKeepsTheSessionFromItsLastDatagram) {
    // An idle time far beyond the gaps of the burst and the stalls of a loaded
    // machine; the burst itself outlasts it.
    constexpr std::chrono::milliseconds idle{1000};
    start(forwarder::MAX_UDP_SESSIONS, idle);
    UdpPeer client(io);
    // Most datagrams of the burst find the session's last message still pending.
    const auto first = Clock::now();
    std::size_t sent = 0;
    while (Clock::now() - first < idle * 3 / 2 && sent < 1000) {
        client.send_to("burst", listen);
        ++sent;
        std::this_thread::sleep_for(10ms);
    }
    // Every datagram, the last ones sent more than an idle time after the first,
    // went through the one session.
    std::set<std::uint16_t> upstream_ports;
    udp::endpoint upstream;
    for (std::size_t i = 0; i < sent; ++i) {
        const auto got = target.receive();
        ASSERT_TRUE(got) << "datagram " << i << " of " << sent;
        upstream = got->from;
        upstream_ports.insert(upstream.port());
    }
    EXPECT_EQ(upstream_ports.size(), 1u);
    EXPECT_EQ(total(), 1u);
    // Within an idle time of the last datagram the session still relays replies.
    target.send_to("still here", upstream);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "still here");
    EXPECT_EQ(total(), 1u);
}

TEST_F(UdpListenerTest, ATargetPortWithoutListenerEndsTheSessionWithAWarnLine) {
    // Linux reports the port-unreachable answer on the connected upstream socket as
    // ECONNREFUSED, Windows as a reset of its own; Wine (8.0) drops it, so there the
    // session simply stays until its idle end.
    if (running_under_wine()) GTEST_SKIP() << "Wine does not report port-unreachable on UDP";
    std::uint16_t dead_port = 0;
    {
        UdpPeer closed(io);
        dead_port = closed.port();
    }
    start_towards(fmt::format("127.0.0.1:{}", dead_port), forwarder::MAX_UDP_SESSIONS,
                  forwarder::UDP_IDLE_TIMEOUT);
    UdpPeer client(io);
    constexpr std::string_view prefix = "接收 UDP 上游响应失败: ";
    const auto warned = [&](const std::vector<LogLine>& lines) {
        for (const auto& line : lines) {
            if (line.level == log::Level::Warn && line.message.starts_with(prefix)) return true;
        }
        return false;
    };
    // The system may hold back port-unreachable answers that come too fast (other
    // suites run at the same time), so the datagram is sent again until one arrives.
    bool reported = false;
    for (int attempt = 0; attempt < 10 && !reported; ++attempt) {
        client.send_to("anyone?", listen);
        reported = logs.wait_until(warned, 500ms);
    }
    ASSERT_TRUE(reported);
#ifndef _WIN32
    EXPECT_TRUE(logs.contains(
        log::Level::Warn,
        std::string(prefix) + platform::os_error_text(asio::error::connection_refused)));
#endif
    ASSERT_TRUE(eventually([&] { return active() == 0u; }));
    const auto sessions = total();

    client.send_to("again?", listen);
    EXPECT_TRUE(eventually([&] { return total() == sessions + 1; }));
}

TEST(RemoveSessionIfOwn, RemovesTheEntryOnlyForTheVeryCounterObject) {
    asio::io_context io;
    forwarder::SessionMap map;
    const udp::endpoint client(LOOPBACK, 4000);
    auto own = std::make_shared<std::atomic<std::uint64_t>>(3);
    auto [tx, rx] = forwarder::ActivityChannel::create();
    map.sessions.emplace(client, forwarder::UdpSession{nullptr, std::move(tx), own, &io});

    // A newer session's entry has an equal count but is another object.
    const auto other = std::make_shared<std::atomic<std::uint64_t>>(3);
    forwarder::remove_session_if_own(map, client, other);
    EXPECT_EQ(map.sessions.size(), 1u);
    forwarder::remove_session_if_own(map, udp::endpoint(LOOPBACK, 4001), own);
    EXPECT_EQ(map.sessions.size(), 1u);

    EXPECT_FALSE(rx.closed());
    forwarder::remove_session_if_own(map, client, own);
    EXPECT_TRUE(map.sessions.empty());
    EXPECT_TRUE(rx.closed());  // the entry took the channel's sending end with it
}

namespace {

// Sends small datagrams to `to` in batches, as fast as the system takes them, from
// a thread of its own until `stop`.
void flood(udp::socket& socket, udp::endpoint to, const std::atomic<bool>& stop) {
    std::array<std::byte, 16> payload{};
    std::array<platform::DatagramSlot, platform::MAX_DATAGRAM_BATCH> slots;
    for (auto& slot : slots) slot = {payload, payload.size(), to};
    while (!stop.load()) {
        std::error_code ignored;
        platform::send_datagrams(socket, slots, ignored);
    }
}

// One 64-byte echo over `socket` (non-blocking), or false once `until` has passed.
bool echo_once(asio::ip::tcp::socket& socket, Clock::time_point until) {
    const std::string request(64, 'e');
    std::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return false;
    std::string reply(request.size(), '\0');
    std::size_t got = 0;
    while (got < reply.size()) {
        got += socket.read_some(asio::buffer(reply.data() + got, reply.size() - got), ec);
        if (ec == asio::error::would_block && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        } else if (ec) {
            return false;
        }
    }
    return reply == request;
}

}  // namespace

// One worker runs a UDP session whose target sends faster than the session relays,
// and a TCP connection of another rule: the connection still gets its turns.
TEST(UdpSessionFairness, AFloodedSessionLeavesTheWorkersOtherTasksTheirTurn) {
    runtime::Runtime rt{1};
    asio::io_context io;
    // The target floods from the socket the session is connected to: a connected
    // socket takes datagrams of its peer only.
    udp::socket udp_target(io, udp::endpoint(LOOPBACK, 0));
    auto tcp_target = tcp_test::listen_on_loopback(io);
    const std::uint16_t udp_listen = free_port();
    const std::uint16_t tcp_listen = free_port();
    const auto rule = [](model::Protocol protocol, std::uint16_t listen, std::uint16_t target) {
        model::Rule r;
        r.protocol = protocol;
        r.listen = {{127, 0, 0, 1}, listen};
        r.target = fmt::format("127.0.0.1:{}", target);
        return r;
    };
    auto udp_rule = rt.block_on(
        forwarder::start_rule(rt, rule(model::Protocol::Udp, udp_listen, udp_target.local_endpoint().port())));
    ASSERT_TRUE(udp_rule) << udp_rule.error().full();
    auto tcp_rule = rt.block_on(forwarder::start_rule(
        rt, rule(model::Protocol::Tcp, tcp_listen, tcp_target.local_endpoint().port())));
    ASSERT_TRUE(tcp_rule) << tcp_rule.error().full();

    // The session's upstream address, from its first datagram; the client never
    // reads, so the replies it is sent pile up and are dropped at its socket.
    UdpPeer client(io);
    client.send_to("open", udp::endpoint(LOOPBACK, udp_listen));
    std::array<char, 16> opening;
    udp::endpoint upstream;
    udp_target.non_blocking(true);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        udp_target.receive_from(asio::buffer(opening), upstream, 0, ec);
        return !ec;
    }));

    std::atomic<bool> stop{false};
    std::vector<std::jthread> flooders;
    for (int i = 0; i < 2; ++i) {
        flooders.emplace_back(flood, std::ref(udp_target), upstream, std::cref(stop));
    }
    std::this_thread::sleep_for(200ms);  // the session's socket never empties now

    // The echo target serves one connection on a thread of its own.
    std::jthread echo([&] {
        asio::ip::tcp::socket served = tcp_target.accept();
        std::array<char, 256> data;
        std::error_code ec;
        while (!ec) {
            const auto n = served.read_some(asio::buffer(data), ec);
            if (!ec) asio::write(served, asio::buffer(data.data(), n), ec);
        }
    });
    asio::ip::tcp::socket connection(io);
    connection.connect({LOOPBACK, tcp_listen});
    connection.non_blocking(true);
    const auto until = Clock::now() + 10s;
    int echoed = 0;
    while (echoed < 20 && echo_once(connection, until)) ++echoed;
    EXPECT_EQ(echoed, 20) << "the flooded session kept the worker for itself";

    stop = true;
    flooders.clear();
    connection.close();
    rt.block_on(std::move(*tcp_rule).stop());
    rt.block_on(std::move(*udp_rule).stop());
}

namespace {

std::atomic<int> sessions_to_fail{0};

// The first sessions' first allocation fails.
void fail_first_sessions() {
    if (sessions_to_fail.fetch_sub(1) > 0) throw std::bad_alloc();
}

}  // namespace

// A session task that fails at its start takes its map entry with it: the client's
// next datagram starts a new session, whose replies arrive, instead of going to an
// entry that no task relays for.
TEST_F(UdpListenerTest, ASessionThatFailsAtItsStartLeavesNoEntryBehind) {
    sessions_to_fail = 1;
    start_fault = fail_first_sessions;
    start();
    UdpPeer client(io);
    client.send_to("first", listen);
    const auto first = target.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "first");
    ASSERT_TRUE(eventually([&] { return active() == 0; }));

    client.send_to("second", listen);
    const auto second = target.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "second");
    EXPECT_NE(second->from, first->from);
    target.send_to("reply", second->from);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "reply");
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(active(), 1u);
}
