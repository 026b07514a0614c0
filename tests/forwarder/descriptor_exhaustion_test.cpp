// Listeners that run out of descriptors, and the blocking pool out of threads. A
// process of its own, built without the sanitizers: their own checks open
// descriptors and reserve memory, and fail falsely without them. While the table is
// full the test's thread makes only plain calls.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Out of descriptors, accepting fails again and again, on every worker in turn;
// once descriptors are back the client waiting in the backlog is served.
TEST(DescriptorsRanOut, TcpListenerKeepsAcceptingAfterwards) {
    using namespace kavlion::tcp_test;
    // Workers that have made no socket or timer yet: a full table must not end the
    // process when the listener's accept comes to them.
    runtime::Runtime rt{8};
    runtime::Runtime peers{2};
    LogCapture logs;
    HoldingTarget target(peers);
    TcpRule rule(rt, target.text());
    tcp::socket client(peers.io());
    client.open(tcp::v4());

    std::uint64_t admitted_while_full = 0;
    std::error_code connect_error;
    {
        FullTable full;
        client.connect(rule.endpoint(), connect_error);  // completes in the backlog
        std::this_thread::sleep_for(300ms);  // the listener meets the full table meanwhile
        admitted_while_full = rule.stats->total_conns;
    }

    EXPECT_FALSE(connect_error) << connect_error.message();
    EXPECT_EQ(admitted_while_full, 0u);
    ASSERT_TRUE(eventually([&] { return target.count() == 1; }));
    auto& servers = target.close();
    ASSERT_EQ(run_for(peers, write_text(client, "ping")), true);
    EXPECT_EQ(run_for(peers, read_exactly(servers.at(0), 4)), "ping");
}

class DescriptorsRanOutUdp : public UdpListenerTest {};

// Out of descriptors, a new client's session cannot get its upstream socket: the
// warn line, the datagram is lost, and the listener goes on; once descriptors are
// back the client's next datagram makes its session.
TEST_F(DescriptorsRanOutUdp, ListenerWarnsAndGoesOn) {
    start();
    UdpPeer client(io);
    UdpPeer other(io);
    {
        FullTable full;
        client.send_to("lost", listen);
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& line : logs.lines()) {
                    if (line.level == log::Level::Warn &&
                        line.message.starts_with("创建 UDP 上游套接字失败: ")) {
                        return true;
                    }
                }
                return false;
            },
            5s));
    }
    EXPECT_EQ(total(), 0u);
    EXPECT_EQ(active(), 0u);
    EXPECT_FALSE(target.receive(100ms));

    // Several new clients, so that sessions land on every worker.
    for (UdpPeer* peer : {&client, &other}) {
        peer->send_to("again", listen);
        const auto got = target.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "again");
    }
    EXPECT_EQ(total(), 2u);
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
        const rlimit low{static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                             (2u << 20),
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
