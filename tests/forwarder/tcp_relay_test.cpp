/*
 * Drives a TCP forwarding rule, or a single relay task started directly, between a client and a
 * target on the peers runtime. The tests check what reaches each side, when the rule's byte
 * counters move, and how connect failures, timeouts, resets, aborts and runtime shutdown end a
 * connection. Megabyte streams are compared through Digest, a running FNV-1a hash plus a length,
 * so neither side has to keep what it read. SilentTarget fills a listener's backlog so that a
 * connect to it never completes, and the timeout and set-up cancellation tests rely on that. The
 * last tests call connect_first directly on lists of endpoints and use a host name as the target.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forwarder/net_text.hpp"
#include "forwarder/target_connect.hpp"
#include "support/relay_fixture.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace kavlion::tcp_test;

namespace {

// FNV-1a over a byte stream, with its length.
struct Digest {
    // The 64-bit FNV offset basis; size is kept beside the hash so that streams of different
    // length compare unequal even on a hash match.
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t size = 0;
    void add(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // XOR before multiply is the 1a order; the cast to unsigned char keeps a negative char
            // from sign-extending into the upper bits before the XOR.
            hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        }
        size += n;
    }
    // Two digests are equal only when both hash and size match.
    friend bool operator==(const Digest&, const Digest&) = default;
};

std::vector<char> random_bytes(std::size_t size, unsigned seed) {
    // A fixed seed makes each stream reproducible; each byte keeps the low 8 bits of one 32-bit
    // output.
    std::mt19937 random(seed);
    std::vector<char> bytes(size);
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

Digest digest_of(const std::vector<char>& bytes) {
    Digest d;
    d.add(bytes.data(), bytes.size());
    return d;
}

asio::awaitable<bool> send_and_half_close(tcp::socket& socket, const std::vector<char>& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    if (ec) co_return false;
    // Shutting down only the send side gives the peer end of stream while this side can still read
    // the answer.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return !ec;
}

// The digest of everything up to a clean end of stream; nullopt after an error.
asio::awaitable<std::optional<Digest>> digest_to_end(tcp::socket& socket) {
    Digest digest;
    // A 64 KiB buffer; each read's count is hashed before its error is looked at, so bytes
    // reported together with end of stream are still included.
    std::vector<char> buffer(65536);
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        digest.add(buffer.data(), n);
        // Only eof counts as a clean end; any other error, a reset included, gives nullopt.
        if (ec == asio::error::eof) co_return digest;
        if (ec) co_return std::nullopt;
    }
}

// Sends `bytes` and reads the other side at the same time.
asio::awaitable<std::optional<Digest>> exchange(tcp::socket& socket,
                                                const std::vector<char>& bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto sending = send_and_half_close(socket, bytes);
    auto reading = digest_to_end(socket);
    // Both coroutines run at once and both must finish; reading only after sending could stall,
    // because megabytes each way fill the socket buffers while neither side reads.
    auto both = std::move(sending) && std::move(reading);
    auto [sent, received] = co_await std::move(both);
    // A failed send voids the result even if the read ended cleanly.
    if (!sent) co_return std::nullopt;
    co_return received;
}

asio::awaitable<std::optional<Digest>> client_exchange(tcp::endpoint rule,
                                                       const std::vector<char>& bytes) {
    // A failed connect gives nullopt, the same as a failed exchange.
    auto socket = co_await connect_to(rule);
    if (!socket) co_return std::nullopt;
    co_return co_await exchange(*socket, bytes);
}

asio::awaitable<std::optional<Digest>> target_exchange(tcp::acceptor& acceptor,
                                                       const std::vector<char>& bytes) {
    auto socket = co_await accept_from(acceptor);
    if (!socket) co_return std::nullopt;
    co_return co_await exchange(*socket, bytes);
}

class TcpRelay : public RelayFixture {};

TEST_F(TcpRelay, CopiesMegabytesBothWaysExactlyAndCountsThemOnce) {
    TcpRule rule(rt, target_text);
    // 3 << 20 is 3,145,728 bytes up and 2 << 20 is 2,097,152 down; the different seeds mean
    // swapped directions would not match.
    const auto upstream = random_bytes(3 << 20, 1);
    const auto downstream = random_bytes(2 << 20, 2);

    // The target side is spawned first, so it is already accepting when the client connects
    // through the rule.
    auto at_target = peers.spawn(target_exchange(target, downstream));
    auto from_client = run_for(peers, client_exchange(rule.endpoint(), upstream), 60s);
    ASSERT_TRUE(at_target.wait_for(10s));
    auto target_got = at_target.take_value();

    // The outer optional says the run finished in time, the inner one that the exchange succeeded.
    ASSERT_TRUE(from_client && *from_client);
    ASSERT_TRUE(target_got && *target_got);
    EXPECT_EQ(**target_got, digest_of(upstream));
    EXPECT_EQ(**from_client, digest_of(downstream));
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    // Bytes from client to target count as bytes_in and the reverse as bytes_out, each exactly
    // once.
    EXPECT_EQ(rule.stats->bytes_in, upstream.size());
    EXPECT_EQ(rule.stats->bytes_out, downstream.size());
    EXPECT_EQ(rule.stats->total_conns, 1u);
}

TEST_F(TcpRelay, ClientHalfCloseLetsTheTargetStillAnswer) {
    TcpRule rule(rt, target_text);
    auto client = connect(rule);
    auto server = accept_at_target();
    ASSERT_TRUE(client && server);

    ASSERT_EQ(run_for(peers, write_text(*client, "request")), true);
    // Only the client's direction ends; the target must still see "request" followed by eof, and
    // must still be able to answer.
    client->shutdown(tcp::socket::shutdown_send);
    const auto request = run_for(peers, read_to_end(*server));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, "request");
    EXPECT_EQ(request->end, asio::error::eof);

    ASSERT_EQ(run_for(peers, write_text(*server, "reply")), true);
    EXPECT_EQ(run_for(peers, read_exactly(*client, 5)), "reply");
    // One direction is done, the connection is not: nothing is counted yet.
    EXPECT_EQ(rule.stats->active_conns, 1u);
    EXPECT_EQ(rule.stats->bytes_in, 0u);
    EXPECT_EQ(rule.stats->bytes_out, 0u);

    // Ending the second direction completes the connection, and only then are the 7 bytes of the
    // request and the 5 of the reply added.
    server->shutdown(tcp::socket::shutdown_send);
    const auto rest = run_for(peers, read_to_end(*client));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->text, "");
    EXPECT_EQ(rest->end, asio::error::eof);
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    EXPECT_EQ(rule.stats->bytes_in, 7u);
    EXPECT_EQ(rule.stats->bytes_out, 5u);
}

TEST_F(TcpRelay, ResetFromEitherSideCountsNothing) {
    // Each case builds its own rule, so the counters it checks start from zero.
    for (const bool client_resets : {true, false}) {
        SCOPED_TRACE(client_resets ? "the client resets" : "the target resets");
        TcpRule rule(rt, target_text);
        auto client = connect(rule);
        auto server = accept_at_target();
        ASSERT_TRUE(client && server);
        ASSERT_EQ(run_for(peers, write_text(*client, "hello")), true);
        ASSERT_EQ(run_for(peers, read_exactly(*server, 5)), "hello");
        ASSERT_EQ(run_for(peers, write_text(*server, "world")), true);
        ASSERT_EQ(run_for(peers, read_exactly(*client, 5)), "world");

        auto& resetting = client_resets ? *client : *server;
        auto& other = client_resets ? *server : *client;
        // A zero linger timeout makes close() send a reset instead of a normal end.
        resetting.set_option(asio::socket_base::linger(true, 0));
        resetting.close();

        EXPECT_EQ(run_for(peers, sees_closed(other)), true);
        ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
        // Five bytes went each way before the reset, yet a reset connection adds nothing to
        // bytes_in or bytes_out; it still counts in total_conns.
        EXPECT_EQ(rule.stats->bytes_in, 0u);
        EXPECT_EQ(rule.stats->bytes_out, 0u);
        EXPECT_EQ(rule.stats->total_conns, 1u);
    }
}

TEST_F(TcpRelay, TargetWhereNothingListensLogsTheSystemsErrorAndClosesTheClient) {
    // A local port where connecting is refused, so the target fails at once without leaving
    // loopback.
    RefusingPort refusing(peers.io());
    const std::string dead = fmt::format("127.0.0.1:{}", refusing.port);
    TcpRule rule(rt, dead);
    auto client = connect(rule);
    ASSERT_TRUE(client);

    // The expected line is built with the same io_error_text the relay uses, so it matches the
    // platform's wording for a refused connection.
    const std::string line = fmt::format(
        "连接目标 {} 失败: {}", dead,
        forwarder::io_error_text(asio::error::make_error_code(asio::error::connection_refused)));
    EXPECT_TRUE(logs.wait_for(log::Level::Warn, line, 10s)) << line;
    // The client is closed without receiving a single byte.
    const auto received = run_for(peers, read_to_end(*client));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->text, "");
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    // The connection was admitted before the target failed, so total_conns still counts it.
    EXPECT_EQ(rule.stats->total_conns, 1u);
}

// Connects until one connection does not complete within a moment: the backlog is
// full from then on, and a further SYN goes unanswered.
asio::awaitable<bool> fill_backlog(tcp::endpoint endpoint, std::vector<tcp::socket>& fillers) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    // Each round races a new connect against a 200 ms timer; a connect that completes stays in
    // fillers and keeps its place in the backlog, since nothing accepts it.
    for (int i = 0; i < 16; ++i) {
        auto& filler = fillers.emplace_back(ex);
        asio::steady_timer timer(ex, 200ms);
        auto connecting = filler.async_connect(endpoint, use_tuple);
        auto waiting = timer.async_wait(use_tuple);
        auto race = std::move(connecting) || std::move(waiting);
        const auto outcome = co_await std::move(race);
        // Index 1 means the timer won: this connect is still pending, so the backlog is full. If
        // all sixteen connects complete, the result is false.
        if (outcome.index() == 1) co_return true;
    }
    co_return false;
}

// A listener that never takes a connection, as a target that never answers looks
// from here without leaving the loopback network.
struct SilentTarget {
    explicit SilentTarget(runtime::Runtime& peers)
        : acceptor(listen_on_loopback(peers.io(), 0)),
          text(fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port())) {
        // The filler sockets must live as long as the target to keep its backlog full; fillers is
        // built before this body runs.
        EXPECT_EQ(run_for(peers, fill_backlog(acceptor.local_endpoint(), fillers)), true)
            << "the listener's backlog never filled";
    }
    tcp::acceptor acceptor;
    std::string text;
    std::vector<tcp::socket> fillers;
};

TEST_F(TcpRelay, TargetThatNeverAnswersTimesOut) {
    SilentTarget silent(peers);
    const std::string& text = silent.text;
    // The connect to the silent target stays pending, so the rule's 300 ms connect timeout is what
    // ends it.
    TcpRule rule(rt, text, {.connect_timeout = 300ms});
    auto client = connect(rule);
    ASSERT_TRUE(client);

    EXPECT_TRUE(logs.wait_for(log::Level::Warn, fmt::format("连接目标 {} 超时", text), 10s));
    const auto received = run_for(peers, read_to_end(*client));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->text, "");
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
}

TEST_F(TcpRelay, CancelDuringSetUpEndsTheConnectionWithoutALine) {
    SilentTarget silent(peers);
    const std::string& text = silent.text;
    // A 60 s timeout keeps the relay in set-up for the whole test, so stop is what ends it.
    TcpRule rule(rt, text, {.connect_timeout = 60s});
    auto client = connect(rule);
    ASSERT_TRUE(client);
    // Waiting for active_conns == 1 makes sure the connection was admitted before stop.
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 1; }));

    ASSERT_TRUE(rule.stop());
    EXPECT_EQ(run_for(peers, sees_closed(*client)), true);
    ASSERT_TRUE(eventually([&] { return rule.stats->active_conns == 0; }));
    // No warning at all may be logged: a cancelled set-up is treated as neither a timeout nor a
    // failure.
    for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::Warn) << line.message;
}

// One connection task started directly, so that the test holds its handle.
struct DirectRelay {
    DirectRelay(runtime::Runtime& rt, runtime::Runtime& peers, const std::string& target) {
        // The acceptor is local, so it closes when the constructor returns; only the one accepted
        // socket moves on into the relay task.
        auto acceptor = listen_on_loopback(rt.io());
        client = connect_now(peers, acceptor.local_endpoint());
        std::error_code ec;
        auto accepted = acceptor.accept(ec);
        EXPECT_FALSE(ec) << ec.message();
        stats->active_conns = 1;  // as the listener's admission leaves it
        // The tests here end this task by abort or by runtime shutdown, never through the token.
        task = rt.spawn(forwarder::relay_tcp_connection(rt, std::move(accepted), target, cancel,
                                                         stats));
    }
    std::optional<tcp::socket> client;
    runtime::CancellationToken cancel;
    // Initialised at its declaration, so it exists when the constructor body sets it and hands it
    // to the relay.
    forwarder::SharedStats stats = std::make_shared<forwarder::RuleStats>();
    runtime::TaskHandle<void> task;
};

// Sends a word each way through the relay; with `half_close` the client then ends
// its direction, so the task is left waiting for the target's.
void exchange_words(runtime::Runtime& peers, tcp::socket& client, tcp::socket& server,
                    bool half_close) {
    ASSERT_EQ(run_for(peers, write_text(client, "ping")), true);
    ASSERT_EQ(run_for(peers, read_exactly(server, 4)), "ping");
    ASSERT_EQ(run_for(peers, write_text(server, "pong")), true);
    ASSERT_EQ(run_for(peers, read_exactly(client, 4)), "pong");
    if (!half_close) return;
    client.shutdown(tcp::socket::shutdown_send);
    // Reading to eof at the server confirms that the relay passed the client's shutdown on to the
    // target.
    const auto rest = run_for(peers, read_to_end(server));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->end, asio::error::eof);
}

TEST_F(TcpRelay, AnAbortedConnectionClosesBothSidesWhateverItWaitsFor) {
    // Runs once with both directions open and once with the client's direction already ended.
    for (const bool half_closed : {false, true}) {
        SCOPED_TRACE(half_closed ? "the client's direction has ended" : "both directions open");
        DirectRelay relay(rt, peers, target_text);
        auto server = accept_at_target();
        ASSERT_TRUE(relay.client && server);
        exchange_words(peers, *relay.client, *server, half_closed);

        // An abort skips the cancellation token, yet the client must still see the close and
        // nothing may be counted.
        relay.task.abort();
        ASSERT_TRUE(relay.task.wait_for(5s));
        EXPECT_EQ(run_for(peers, sees_closed(*relay.client)), true);
        // The target side is checked only when both directions were open.
        if (!half_closed) {
            EXPECT_EQ(run_for(peers, sees_closed(*server)), true);
        }
        ASSERT_TRUE(eventually([&] { return relay.stats->active_conns == 0; }));
        EXPECT_EQ(relay.stats->bytes_in, 0u);
        EXPECT_EQ(relay.stats->bytes_out, 0u);
    }
}

TEST_F(TcpRelay, AnAbortDuringSetUpEndsTheTaskWithoutALine) {
    SilentTarget silent(peers);
    DirectRelay relay(rt, peers, silent.text);
    ASSERT_TRUE(relay.client);
    relay.task.abort();
    ASSERT_TRUE(relay.task.wait_for(5s));
    EXPECT_EQ(run_for(peers, sees_closed(*relay.client)), true);
    ASSERT_TRUE(eventually([&] { return relay.stats->active_conns == 0; }));
    for (const auto& line : logs.lines()) EXPECT_NE(line.level, log::Level::Warn) << line.message;
}

// The runtime going away with a half-closed connection open releases everything
// (the leak checker of the sanitizer build watches the rest) and closes the client.
TEST_F(TcpRelay, ShuttingTheRuntimeDownReleasesAnOpenConnection) {
    // A runtime of the test's own, so it can be shut down while the fixture's rt keeps running.
    runtime::Runtime own(2);
    DirectRelay relay(own, peers, target_text);
    auto server = accept_at_target();
    ASSERT_TRUE(relay.client && server);
    exchange_words(peers, *relay.client, *server, true);

    own.shutdown();
    EXPECT_EQ(run_for(peers, sees_closed(*relay.client)), true);
    // Checked without eventually: once shutdown has returned and the client has seen the close,
    // the counter is already back at 0.
    EXPECT_EQ(relay.stats->active_conns, 0u);
}

struct Attempt {
    bool connected = false;
    std::uint16_t remote_port = 0;
    std::string error;
};

// Turns connect_first's result into plain fields; remote_port shows which endpoint was reached.
asio::awaitable<Attempt> attempt(std::vector<tcp::endpoint> endpoints) {
    auto result = co_await forwarder::connect_first(endpoints);
    if (!result) co_return Attempt{false, 0, result.error()};
    co_return Attempt{true, result->remote_endpoint().port(), {}};
}

TEST_F(TcpRelay, AddressesAreTriedInOrderUntilOneConnects) {
    RefusingPort first(peers.io());
    RefusingPort second(peers.io());
    const auto live = target.local_endpoint();

    // The refusing port comes first, so reaching live's port shows the next address was tried
    // after the refusal.
    const auto reached = run_for(peers, attempt({loopback(first.port), live}));
    ASSERT_TRUE(reached);
    EXPECT_TRUE(reached->connected) << reached->error;
    EXPECT_EQ(reached->remote_port, live.port());

    const auto refused = run_for(peers, attempt({loopback(first.port), loopback(second.port)}));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->connected);
    // When every address is refused, the error carries the refusal's text.
    EXPECT_EQ(refused->error, forwarder::io_error_text(
                                  asio::error::make_error_code(asio::error::connection_refused)));

    const auto none = run_for(peers, attempt({}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->error, "could not resolve to any address");
}

TEST_F(TcpRelay, HostNameTargetIsResolvedAndConnected) {
    // The target is given by name, so the relay must resolve localhost before it connects.
    TcpRule rule(rt, fmt::format("localhost:{}", target.local_endpoint().port()));
    auto client = connect(rule);
    auto server = accept_at_target();
    ASSERT_TRUE(client && server);
    ASSERT_EQ(run_for(peers, write_text(*client, "ping")), true);
    EXPECT_EQ(run_for(peers, read_exactly(*server, 4)), "ping");
}

}  // namespace
