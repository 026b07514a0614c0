#include "load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kavlion::bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

struct Sink::Impl {
    Kind kind;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    // The connections being served, each by a thread of its own that closes its
    // descriptor when done; the sink waits for all of them when it goes away.
    std::mutex mutex;
    std::condition_variable all_done;
    std::set<int> live;

    void serve_tcp(int fd) {
        {
            std::vector<char> buf(64 * 1024);
            std::uint64_t total = 0;
            while (true) {
                const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                if (kind == Kind::TcpEcho) {
                    if (!write_all(fd, buf.data(), static_cast<std::size_t>(r))) break;
                } else {
                    total += static_cast<std::uint64_t>(r);
                }
            }
            if (kind == Kind::TcpDiscardAck) {
                // The acknowledgement: the byte count, after the client's end of stream.
                write_all(fd, reinterpret_cast<const char*>(&total), sizeof total);
            }
            ::shutdown(fd, SHUT_WR);
        }
        // Closed under the lock, so that the destructor's shutdown never meets a
        // descriptor number that has been reused meanwhile.
        std::lock_guard lock(mutex);
        live.erase(fd);
        ::close(fd);
        all_done.notify_all();
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::lock_guard lock(mutex);
            live.insert(fd);
            std::thread([this, fd] { serve_tcp(fd); }).detach();
        }
    }

    void serve_udp() {
        char buf[2048];
        while (!stopping) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t r = ::recvfrom(listen_fd, buf, sizeof buf, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0) continue;
            ::sendto(listen_fd, buf, static_cast<std::size_t>(r), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
        }
    }
};

Sink::Sink(Kind kind) : impl_(new Impl) {
    impl_->kind = kind;
    const bool udp = kind == Kind::UdpEcho;
    impl_->listen_fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("sink bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (udp) {
        const int size = 4 << 20;
        ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval tv{0, 100000};
        ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        impl_->acceptor = std::thread([this] { impl_->serve_udp(); });
        return;
    }
    ::listen(impl_->listen_fd, 4096);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

Sink::~Sink() {
    impl_->stopping = true;
    impl_->acceptor.join();
    {
        std::unique_lock lock(impl_->mutex);
        for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
        impl_->all_done.wait(lock, [this] { return impl_->live.empty(); });
    }
    ::close(impl_->listen_fd);
    delete impl_;
}

double tcp_bulk(std::uint16_t port, int connections, std::uint64_t bytes) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            const int fd = connect_to(port);
            if (fd < 0) {
                ok = false;
                return;
            }
            std::vector<char> chunk(128 * 1024, 'x');
            std::uint64_t left = bytes;
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                if (!write_all(fd, chunk.data(), n)) {
                    ok = false;
                    break;
                }
                left -= n;
            }
            ::shutdown(fd, SHUT_WR);
            std::uint64_t acked = 0;
            if (!read_exact(fd, reinterpret_cast<char*>(&acked), sizeof acked) || acked != bytes) {
                ok = false;
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return 0;
    return static_cast<double>(bytes) * connections / secs / 1e6;
}

double tcp_connection_rate(std::uint16_t port, int workers, double seconds) {
    std::atomic<std::uint64_t> done{0};
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&] {
            char msg[64];
            std::memset(msg, 'c', sizeof msg);
            char back[64];
            while (Clock::now() < until) {
                const int fd = connect_to(port);
                if (fd < 0) continue;
                if (write_all(fd, msg, sizeof msg) && read_exact(fd, back, sizeof back)) ++done;
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(done.load()) / secs;
}

std::vector<double> tcp_round_trips(std::uint16_t port, int count) {
    std::vector<double> samples;
    const int fd = connect_to(port);
    if (fd < 0) return samples;
    char msg[64];
    std::memset(msg, 'r', sizeof msg);
    char back[64];
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!write_all(fd, msg, sizeof msg) || !read_exact(fd, back, sizeof back)) break;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    return samples;
}

UdpResult udp_echo(std::uint16_t port, int clients, int in_flight, double seconds) {
    std::atomic<std::uint64_t> sent{0}, received{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = loopback(port);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            char buf[512];
            std::memset(buf, 'u', sizeof buf);
            std::uint64_t my_sent = 0, my_received = 0;
            int outstanding = 0;
            while (Clock::now() < until) {
                while (outstanding < in_flight) {
                    if (::send(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf)) {
                        ++my_sent;
                        ++outstanding;
                    } else {
                        break;
                    }
                }
                pollfd p{fd, POLLIN, 0};
                // A datagram without an echo within 200 ms counts as lost.
                if (::poll(&p, 1, 200) <= 0) {
                    outstanding = 0;
                    continue;
                }
                while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    ++my_received;
                    if (outstanding > 0) --outstanding;
                }
            }
            // Drain the echoes still on their way.
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ++my_received;
            }
            ::close(fd);
            sent += my_sent;
            received += my_received;
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double s = static_cast<double>(sent.load());
    const double r = static_cast<double>(std::min(received.load(), sent.load()));
    return {r / secs, s > 0 ? (s - r) / s : 1.0};
}

IdleConnections::IdleConnections(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        fds_.push_back(fd);
    }
}

IdleConnections::~IdleConnections() {
    for (int fd : fds_) ::close(fd);
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace kavlion::bench
