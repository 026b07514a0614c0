// Listeners that run out of descriptors, and the blocking pool out of threads. A
// process of its own, built without the sanitizers: their own checks open
// descriptors and reserve memory, and fail falsely without them. While the table is
// full the test's thread makes only plain calls.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/tcp_harness.hpp"
#include "udp_listener_fixture.hpp"

using namespace kavlion;
using namespace kavlion::test;

namespace {

using namespace std::chrono_literals;

// Fills the descriptor table (under a soft limit of 1024) until destroyed.
class FullTable {
  public:
    FullTable() {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &former_), 0);
        rlimit low = former_;
        low.rlim_cur = 1024;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        fillers_.reserve(1024);
        while (fillers_.size() < 1024) {
            const int fd = ::dup(0);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
    }
    ~FullTable() {
        for (const int fd : fillers_) ::close(fd);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &former_), 0);
    }

  private:
    rlimit former_{};
    std::vector<int> fillers_;
};

// A target that accepts every connection and keeps it open.
class HoldingTarget {
  public:
    explicit HoldingTarget(runtime::Runtime& peers)
        : acceptor_(tcp_test::listen_on_loopback(peers.io())),
          task_(peers.spawn(tcp_test::accept_all(acceptor_, accepted_, count_))) {}
    ~HoldingTarget() { close(); }

    std::string text() const { return fmt::format("127.0.0.1:{}", port_); }
    std::size_t count() const { return count_; }

    std::vector<asio::ip::tcp::socket>& close() {
        if (task_.valid() && !task_.is_finished()) {
            task_.abort();
            EXPECT_TRUE(task_.wait_for(5s));
        }
        return accepted_;
    }

  private:
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::vector<asio::ip::tcp::socket> accepted_;
    std::atomic<std::size_t> count_{0};
    runtime::TaskHandle<void> task_;
};

// The process's CPU time (every thread, user and system) and the wall time since it
// was made: a listener that retries failures at once would burn a core's worth.
class CpuMeter {
  public:
    std::chrono::microseconds cpu() const { return cpu_now() - cpu_; }
    std::chrono::microseconds wall() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - wall_);
    }

  private:
    static std::chrono::microseconds cpu_now() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    std::chrono::microseconds cpu_ = cpu_now();
};

// How long a storm lasts with the table full.
constexpr std::chrono::milliseconds STORM{1000};

// Lines other than the listeners' start lines.
std::size_t lines_beyond_start(const LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
        n += line.message.find("监听启动") == std::string::npos ? 1 : 0;
    }
    return n;
}

// A storm of connections while descriptors are out: accepting fails again and
// again, on every worker in turn, without a log line and without spinning a core;
// once descriptors are back every client waiting in the backlog is served.
TEST(DescriptorsRanOut, TcpListenerRidesOutAStormAndServesEveryClientAfterwards) {
    using namespace kavlion::tcp_test;
    // Workers that have made no socket or timer yet: a full table must not end the
    // process when the listener's accept comes to them.
    runtime::Runtime rt{8};
    runtime::Runtime peers{2};
    LogCapture logs;
    HoldingTarget target(peers);
    TcpRule rule(rt, target.text());
    // Opened beforehand: a full table leaves none for a client either. Fewer than
    // the listener's backlog, so that every connect completes there.
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 100; ++i) clients.emplace_back(peers.io()).open(tcp::v4());

    std::size_t failed_connects = 0;
    std::uint64_t admitted_while_full = 0;
    std::size_t lines_while_full = 0;
    std::chrono::microseconds cpu{}, wall{};
    {
        FullTable full;
        const CpuMeter meter;
        for (auto& client : clients) {
            std::error_code ec;
            client.connect(rule.endpoint(), ec);
            failed_connects += ec ? 1 : 0;
            std::this_thread::sleep_for(STORM / clients.size());
        }
        cpu = meter.cpu();
        wall = meter.wall();
        admitted_while_full = rule.stats->total_conns;
        lines_while_full = lines_beyond_start(logs);
    }

    EXPECT_EQ(failed_connects, 0u);
    EXPECT_EQ(admitted_while_full, 0u);
    EXPECT_EQ(lines_while_full, 0u);
    EXPECT_LT(cpu, wall / 2) << "CPU time " << cpu.count() << " us over " << wall.count()
                             << " us of storm";
    ASSERT_TRUE(eventually([&] { return target.count() == clients.size(); }));
    EXPECT_EQ(rule.stats->total_conns, clients.size());
    auto& servers = target.close();
    ASSERT_EQ(servers.size(), clients.size());
    for (auto& client : clients) ASSERT_EQ(run_for(peers, write_text(client, "ping")), true);
    for (auto& server : servers) EXPECT_EQ(run_for(peers, read_exactly(server, 4)), "ping");
}

class DescriptorsRanOutUdp : public UdpListenerTest {};

// A storm of datagrams from new clients while descriptors are out: no session can
// get its upstream socket, which the warn line says once for each datagram, lost;
// nothing else is logged and no core spins. Once descriptors are back every
// client's next datagram makes its session.
TEST_F(DescriptorsRanOutUdp, ListenerWarnsOncePerDatagramAndGoesOn) {
    start();
    std::vector<UdpPeer> clients;
    clients.reserve(50);
    for (int i = 0; i < 50; ++i) clients.emplace_back(io);
    constexpr int rounds = 4;
    const std::size_t sent = rounds * clients.size();
    constexpr std::string_view warning = "创建 UDP 上游套接字失败: ";
    const auto warned = [&](const std::vector<LogLine>& lines) {
        std::size_t n = 0;
        for (const auto& line : lines) {
            n += line.level == log::Level::Warn && line.message.starts_with(warning) ? 1 : 0;
        }
        return n;
    };

    bool all_warned = false;
    std::chrono::microseconds cpu{}, wall{};
    {
        FullTable full;
        const CpuMeter meter;
        for (int round = 0; round < rounds; ++round) {
            for (auto& client : clients) client.send_to("lost", listen);
            std::this_thread::sleep_for(STORM / rounds);
        }
        all_warned = logs.wait_until([&](const auto& lines) { return warned(lines) >= sent; }, 5s);
        cpu = meter.cpu();
        wall = meter.wall();
    }
    EXPECT_TRUE(all_warned);
    EXPECT_EQ(warned(logs.lines()), sent);
    EXPECT_EQ(lines_beyond_start(), sent);
    EXPECT_LT(cpu, wall / 2) << "CPU time " << cpu.count() << " us over " << wall.count()
                             << " us of storm";
    EXPECT_EQ(total(), 0u);
    EXPECT_EQ(active(), 0u);
    EXPECT_FALSE(target.receive(100ms));

    // Enough new clients that sessions land on every worker.
    std::set<std::uint16_t> upstream_ports;
    for (auto& client : clients) {
        client.send_to("again", listen);
        const auto got = target.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "again");
        upstream_ports.insert(got->from.port());
    }
    EXPECT_EQ(upstream_ports.size(), clients.size());
    EXPECT_EQ(total(), clients.size());
    EXPECT_TRUE(listener.valid() && !listener.is_finished());
}

// Out of address space for a new thread's stack, the blocking pool neither ends the
// process nor loses a job that a running thread can take; with no thread at all it
// refuses the job. In a fresh child process, whose memory can be limited.
TEST(ThreadsRanOut, BlockingPoolGoesOnWithoutANewThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto limit_address_space = [] {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        // Room for small allocations, none for another thread's stack.
        const rlimit low{
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20),
            RLIM_INFINITY};
        return pages > 0 && setrlimit(RLIMIT_AS, &low) == 0;
    };
    EXPECT_EXIT(
        {
            runtime::BlockingPool pool(4, 1h);
            runtime::BlockingPool empty(4, 1h);
            std::promise<void> release;
            const auto released = release.get_future().share();
            std::atomic<int> ran{0};
            pool.submit([&ran, released] {
                released.wait();
                ++ran;
            });
            if (!limit_address_space()) std::_Exit(2);
            const bool queued = pool.submit([&ran] { ++ran; });
            const bool refused = !empty.submit([&ran] { ++ran; });
            release.set_value();
            for (int i = 0; i < 5000 && ran < 2; ++i) std::this_thread::sleep_for(1ms);
            std::_Exit(queued && refused && ran == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
