// The soak: many rules of both protocols in a forwarder process of its own, under a
// mixed load of short and long TCP connections and UDP datagrams for a few minutes,
// in rounds. Every byte is checked end to end against what was sent; the
// forwarder's resident memory is taken while idle before the load and after every
// round, and must not grow from round to round. Exits non-zero on any lost or
// corrupted byte, any failed connection, or memory that keeps growing.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "forwarder_process.hpp"
#include "model/rules_file.hpp"

namespace fs = std::filesystem;
using namespace kavlion;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

struct Options {
    fs::path forwarder;
    double seconds = 180;
    int rounds = 6;
    int rules_per_protocol = 8;  // of each of Tcp, Udp and Both
    int tcp_workers = 48;
    int udp_workers = 32;
};

// FNV-1a over a byte stream, with its length.
struct Digest {
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t size = 0;
    void add(const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
        size += n;
    }
    bool operator==(const Digest&) const = default;
};

struct Totals {
    std::atomic<std::uint64_t> tcp_connections{0};
    std::atomic<std::uint64_t> tcp_bytes{0};          // sent and verified back, per direction
    std::atomic<std::uint64_t> tcp_failed{0};         // connections that broke off
    std::atomic<std::uint64_t> tcp_corrupted{0};      // echo differs from what was sent
    std::atomic<std::uint64_t> udp_datagrams{0};
    std::atomic<std::uint64_t> udp_bytes{0};
    std::atomic<std::uint64_t> udp_lost{0};
    std::atomic<std::uint64_t> udp_corrupted{0};
};

// --- the targets: echo servers for TCP and UDP on the same port ---------------------

asio::awaitable<void> echo_connection(tcp::socket socket) {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (n > 0) {
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                       use_tuple);
            if (wec) co_return;
        }
        if (ec == asio::error::eof) {
            std::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) co_return;
    }
}

asio::awaitable<void> tcp_echo(tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> udp_echo(udp::socket& socket) {
    std::vector<std::uint8_t> buffer(65536);
    udp::endpoint from;
    while (true) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) continue;
        co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, use_tuple);
    }
}

// --- the clients --------------------------------------------------------------------

void fill(std::vector<std::uint8_t>& bytes, std::mt19937_64& random) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
}

asio::awaitable<bool> send_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 32768);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, piece),
                                                  use_tuple);
        if (ec) co_return false;
        at += n;
    }
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return !ec;
}

// The digest of what came back up to a clean end of stream; an empty optional after
// an error.
asio::awaitable<std::optional<Digest>> receive_all(tcp::socket& socket) {
    Digest digest;
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        digest.add(buffer.data(), n);
        if (ec == asio::error::eof) co_return digest;
        if (ec) co_return std::nullopt;
    }
}

// Connection after connection to a random TCP rule: mostly short exchanges, now and
// then a long one of a few megabytes.
asio::awaitable<void> tcp_worker(std::vector<std::uint16_t> ports, unsigned seed,
                                 Clock::time_point until, Totals& totals) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> bytes;
    while (Clock::now() < until) {
        const std::uint16_t port = ports[random() % ports.size()];
        const bool long_one = random() % 50 == 0;
        bytes.resize(long_one ? (1u << 20) + random() % (4u << 20) : 1 + random() % 16384);
        fill(bytes, random);
        Digest sent;
        sent.add(bytes.data(), bytes.size());

        tcp::socket socket(ex);
        const tcp::endpoint rule(asio::ip::address_v4::loopback(), port);
        auto [cec] = co_await socket.async_connect(rule, use_tuple);
        if (cec) {
            ++totals.tcp_failed;
            continue;
        }
        auto sending = send_all(socket, bytes);
        auto receiving = receive_all(socket);
        auto both = std::move(sending) && std::move(receiving);
        auto [ok, back] = co_await std::move(both);
        ++totals.tcp_connections;
        if (!ok || !back) {
            ++totals.tcp_failed;
        } else if (!(*back == sent)) {
            ++totals.tcp_corrupted;
        } else {
            totals.tcp_bytes += bytes.size();
        }
    }
}

// Datagram after datagram to a random UDP rule from one socket, one at a time, each
// waited for at most a second; its first eight bytes number it. The socket lives
// through every round, so that the rounds use the same sessions of the forwarder.
asio::awaitable<void> udp_worker(udp::socket& socket, std::vector<std::uint16_t> ports,
                                 unsigned seed, Clock::time_point until, Totals& totals) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> datagram;
    std::vector<std::uint8_t> reply(65536);
    std::uint64_t number = static_cast<std::uint64_t>(seed) << 32;
    while (Clock::now() < until) {
        const udp::endpoint rule(asio::ip::address_v4::loopback(),
                                 ports[random() % ports.size()]);
        datagram.resize(8 + random() % 1400);
        fill(datagram, random);
        ++number;
        std::memcpy(datagram.data(), &number, 8);
        auto [sec, sent] = co_await socket.async_send_to(asio::buffer(datagram), rule, use_tuple);
        if (sec) {
            ++totals.udp_lost;
            continue;
        }
        ++totals.udp_datagrams;
        // Replies to earlier, late datagrams are passed over; only this one counts.
        bool answered = false;
        const auto deadline = Clock::now() + 1s;
        while (!answered && Clock::now() < deadline) {
            asio::steady_timer timer(ex, deadline);
            udp::endpoint from;
            auto receiving = socket.async_receive_from(asio::buffer(reply), from, use_tuple);
            auto waiting = timer.async_wait(use_tuple);
            auto race = std::move(receiving) || std::move(waiting);
            auto outcome = co_await std::move(race);
            if (outcome.index() == 1) break;
            auto [rec, n] = std::get<0>(outcome);
            if (rec || n < 8) continue;
            std::uint64_t got = 0;
            std::memcpy(&got, reply.data(), 8);
            if (got != number) continue;
            answered = true;
            if (n != datagram.size() || std::memcmp(reply.data(), datagram.data(), n) != 0) {
                ++totals.udp_corrupted;
            } else {
                totals.udp_bytes += n;
            }
        }
        if (!answered) ++totals.udp_lost;
    }
}

// --- the forwarder process ----------------------------------------------------------

std::vector<std::uint16_t> free_ports_for_both(std::size_t count) {
    // Ports free for TCP and UDP alike, so that a rule of both protocols and the echo
    // servers can share one. Every probe stays open until all are chosen: a port whose
    // probe is closed may be picked again, for two rules or a rule and the echo servers.
    asio::io_context io;
    std::vector<tcp::acceptor> tcp_probes;
    std::vector<udp::socket> udp_probes;
    std::vector<std::uint16_t> ports;
    for (std::size_t tries = 0; ports.size() < count && tries < 100 * count; ++tries) {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto port = probe.local_endpoint().port();
        tcp_probes.push_back(std::move(probe));  // kept even when UDP has the port
        std::error_code ec;
        udp::socket u(io);
        u.open(udp::v4());
        u.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) continue;
        udp_probes.push_back(std::move(u));
        ports.push_back(port);
    }
    if (ports.size() < count) {
        std::fprintf(stderr, "no free port\n");
        std::exit(2);
    }
    return ports;
}

long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    opt.forwarder = fs::path(argv[0]).parent_path() / "kavlion_bench_forwarder";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            opt.seconds = std::stod(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(3, std::stoi(argv[++i]));
        } else if (a == "--forwarder" && i + 1 < argc) {
            opt.forwarder = argv[++i];
        } else {
            std::fprintf(stderr, "usage: kavlion_soak [--seconds S] [--rounds N] [--forwarder PATH]\n");
            return 2;
        }
    }

    // The targets run on threads of their own, the clients on others.
    asio::io_context targets;
    const std::size_t rule_count = 3 * static_cast<std::size_t>(opt.rules_per_protocol);
    const std::vector<std::uint16_t> ports = free_ports_for_both(1 + rule_count);
    const std::uint16_t echo_port = ports[0];
    tcp::acceptor tcp_target(targets, tcp::endpoint(asio::ip::address_v4::loopback(), echo_port));
    udp::socket udp_target(targets, udp::endpoint(asio::ip::address_v4::loopback(), echo_port));
    udp_target.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    asio::co_spawn(targets, tcp_echo(tcp_target), asio::detached);
    asio::co_spawn(targets, udp_echo(udp_target), asio::detached);
    std::vector<std::thread> target_threads;
    for (int i = 0; i < 2; ++i) target_threads.emplace_back([&] { targets.run(); });

    std::vector<model::Rule> rules;
    std::vector<std::uint16_t> tcp_ports, udp_ports;
    int n = 0;
    for (const auto protocol : {model::Protocol::Tcp, model::Protocol::Udp, model::Protocol::Both}) {
        for (int i = 0; i < opt.rules_per_protocol; ++i) {
            const std::uint16_t port = ports[static_cast<std::size_t>(++n)];  // after the echo's
            rules.push_back(bench::make_rule(protocol, port, echo_port, fmt::format("soak {}", n)));
            if (protocol != model::Protocol::Udp) tcp_ports.push_back(port);
            if (protocol != model::Protocol::Tcp) udp_ports.push_back(port);
        }
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("kavlion-soak-{}", ::getpid());
    fs::create_directories(dir);
    if (!model::save_rules(dir, rules)) return 2;

    Totals totals;
    std::vector<long> rss_after;
    long rss_before = 0, rss_peak = 0;
    {
        bench::ForwarderProcess forwarder(opt.forwarder, dir);
        std::this_thread::sleep_for(500ms);
        rss_before = rss_kib(forwarder.pid());
        std::printf("soak: %zu rules (%zu TCP, %zu UDP listeners), %d TCP and %d UDP clients, "
                    "%d rounds, %.0f s\n",
                    rules.size(), tcp_ports.size(), udp_ports.size(), opt.tcp_workers,
                    opt.udp_workers, opt.rounds, opt.seconds);
        std::printf("forwarder RSS idle before the load: %ld KiB\n", rss_before);
        std::fflush(stdout);
        const auto round_length = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(opt.seconds / opt.rounds));
        // TCP clients on two threads, UDP clients on one of their own, so that the
        // checksumming of long TCP streams does not hold the datagrams up.
        asio::io_context tcp_clients, udp_clients;
        std::vector<udp::socket> udp_sockets;
        for (int i = 0; i < opt.udp_workers; ++i) {
            udp_sockets.emplace_back(udp_clients, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        }
        for (int round = 1; round <= opt.rounds; ++round) {
            tcp_clients.restart();
            udp_clients.restart();
            const auto until = Clock::now() + round_length;
            for (int i = 0; i < opt.tcp_workers; ++i) {
                asio::co_spawn(tcp_clients, tcp_worker(tcp_ports, round * 1000 + i, until, totals),
                               asio::detached);
            }
            for (int i = 0; i < opt.udp_workers; ++i) {
                asio::co_spawn(udp_clients,
                               udp_worker(udp_sockets[static_cast<std::size_t>(i)], udp_ports,
                                          round * 1000 + 500 + i, until, totals),
                               asio::detached);
            }
            std::atomic<bool> running{true};
            std::thread sampler([&] {
                while (running) {
                    rss_peak = std::max(rss_peak, rss_kib(forwarder.pid()));
                    std::this_thread::sleep_for(250ms);
                }
            });
            std::vector<std::thread> client_threads;
            for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { tcp_clients.run(); });
            client_threads.emplace_back([&] { udp_clients.run(); });
            for (auto& t : client_threads) t.join();
            running = false;
            sampler.join();
            // The last connections close on the forwarder's side a moment later.
            std::this_thread::sleep_for(2s);
            rss_after.push_back(rss_kib(forwarder.pid()));
            std::printf("round %d: %llu TCP connections, %llu UDP datagrams so far; "
                        "forwarder RSS after the round %ld KiB\n",
                        round, static_cast<unsigned long long>(totals.tcp_connections.load()),
                        static_cast<unsigned long long>(totals.udp_datagrams.load()),
                        rss_after.back());
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir);
    udp_target.close();
    tcp_target.close();
    targets.stop();
    for (auto& t : target_threads) t.join();

    const auto mib = [](std::uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::printf("TCP: %llu connections, %.1f MiB each way verified, %llu failed, %llu corrupted\n",
                static_cast<unsigned long long>(totals.tcp_connections.load()),
                mib(totals.tcp_bytes.load()),
                static_cast<unsigned long long>(totals.tcp_failed.load()),
                static_cast<unsigned long long>(totals.tcp_corrupted.load()));
    std::printf("UDP: %llu datagrams, %.1f MiB each way verified, %llu lost, %llu corrupted\n",
                static_cast<unsigned long long>(totals.udp_datagrams.load()),
                mib(totals.udp_bytes.load()),
                static_cast<unsigned long long>(totals.udp_lost.load()),
                static_cast<unsigned long long>(totals.udp_corrupted.load()));
    // Flat: after the first round (which warms up the allocator and the UDP sessions)
    // the idle memory grows by no more than a small margin however long the load went on.
    const long first = rss_after.front();
    const long last = rss_after.back();
    const long growth = last - rss_after.at(1);
    std::printf("forwarder RSS: idle %ld KiB, peak under load %ld KiB, after round 1 %ld KiB, "
                "after the last round %ld KiB (growth since round 2: %ld KiB)\n",
                rss_before, rss_peak, first, last, growth);
    const bool flat = growth <= std::max(2048L, rss_after.at(1) / 20);
    const bool clean = totals.tcp_failed == 0 && totals.tcp_corrupted == 0 &&
                       totals.udp_lost == 0 && totals.udp_corrupted == 0 &&
                       totals.tcp_connections > 0 && totals.udp_datagrams > 0;
    std::printf("%s\n", clean && flat ? "soak passed" : "soak FAILED");
    return clean && flat ? 0 : 1;
}
