/*
 * Loopback load for the benchmark: sinks that discard, echo or echo once on threads of their own,
 * and generators that drive a sink directly or through the forwarder. Each generator reports a
 * rate or latency samples together with how busy its busiest thread was. Generators split their
 * clients over threads with share_of and run them through run_threads. They drive non-blocking
 * sockets with edge-triggered epoll, so every handler reads or writes until the socket would
 * block. The TCP workloads depend on the sink's side of the protocol: an eight-byte count after
 * end of stream, or one echoed request followed by the sink closing first.
 */
#include "load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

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

// Returns 0 when the clock cannot be read.
double seconds_of(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A non-blocking socket with a connect to 127.0.0.1:port under way; -1 on failure.
int start_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    // EINPROGRESS is the normal answer of a non-blocking connect. Its outcome is read later with
    // connect_failed, once the socket turns writable.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// After a connect, SO_ERROR holds its error. A failing getsockopt also counts as a failed connect.
bool connect_failed(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0;
}

// One epoll instance; every registration carries a pointer.
class Epoll {
public:
    Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("epoll_create1 failed");
    }
    ~Epoll() { ::close(fd_); }
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;

    // The pointer comes back in each event's data.ptr, so whatever it points to must stay at that
    // address while fd is registered.
    bool add(int fd, std::uint32_t events, void* ptr) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = ptr;
        return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) == 0;
    }
    // A failed wait reads as no events, so callers cannot tell it from a timeout.
    int wait(epoll_event* events, int max, int timeout_ms) {
        const int n = ::epoll_wait(fd_, events, max, timeout_ms);
        return n < 0 ? 0 : n;
    }

private:
    int fd_;
};

// Runs `body(i)` on `threads` threads at once; the busiest one's CPU time over its
// wall time.
double run_threads(int threads, const std::function<void(int)>& body) {
    // Each thread writes only its own slot, and the joins below make those writes visible before
    // the maximum is taken.
    std::vector<double> busy(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        // i is captured by value because the loop moves on before the thread runs.
        running.emplace_back([&, i] {
            const auto wall0 = Clock::now();
            const double cpu0 = own_thread_cpu();
            body(i);
            const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
            // Example: 1.8 s of CPU over 2 s of wall time gives 0.9; 1.0 means the thread never
            // slept.
            busy[static_cast<std::size_t>(i)] = wall > 0 ? (own_thread_cpu() - cpu0) / wall : 0;
        });
    }
    for (auto& t : running) t.join();
    // Every caller clamps threads to at least 1, so the vector is never empty here.
    return *std::max_element(busy.begin(), busy.end());
}

// The indices of `count` items that thread `i` of `threads` takes.
std::vector<int> share_of(int i, int threads, int count) {
    std::vector<int> mine;
    // Round-robin split: for example, thread 1 of 3 over 8 items takes 1, 4 and 7.
    for (int k = i; k < count; k += threads) mine.push_back(k);
    return mine;
}

// The most that one recv of a TCP sink takes.
constexpr std::size_t SINK_BUFFER = 64 * 1024;

}  // namespace

double own_thread_cpu() { return seconds_of(CLOCK_THREAD_CPUTIME_ID); }

// ---------------------------------------------------------------------------
// Sinks

struct Sink::Impl {
    Kind kind;
    // Only the UDP loops read this flag. They wake at least every 100 ms from SO_RCVTIMEO to check
    // it. TCP loops are stopped through their waker instead.
    std::atomic<bool> stopping{false};
    // In tcp_loop, the address of this vector also serves as the epoll marker for the listener.
    std::vector<int> sockets;  // one listening socket per thread
    std::vector<std::thread> threads;
    // Index-aligned with sockets. The vector's address marks the waker's epoll registration.
    std::vector<int> wakers;  // an eventfd per TCP thread, written to stop it

    // Allocated on the heap per accepted connection; its address is the epoll data for that
    // connection.
    struct Conn {
        int fd;
        // Bytes received so far; TcpDiscardAck sends this value back, TcpEchoOnce compares it with
        // REQUEST_SIZE.
        std::uint64_t total = 0;
        std::string pending;  // echo bytes the socket did not take yet
    };

    // Echoes or discards until the socket would block; false once the connection
    // is over (closed here).
    bool serve(Conn& c, char* buf) {
        while (true) {
            // Leftover echo bytes go out before anything new is read, so echoed bytes keep their
            // order.
            if (!c.pending.empty()) {
                const ssize_t w = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                // Send buffer still full: keep pending and wait for the next EPOLLOUT edge.
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
                if (w <= 0) break;
                c.pending.erase(0, static_cast<std::size_t>(w));
                // Only part taken: the rest waits for the next writable edge.
                if (!c.pending.empty()) return true;
                // TcpEchoOnce with the whole request now echoed: close, so the sink is the side
                // that closes first.
                if (kind == Kind::TcpEchoOnce && c.total >= REQUEST_SIZE) break;
            }
            // recv would block (EAGAIN) on an empty socket; that ends this edge's work.
            const ssize_t r = ::recv(c.fd, buf, SINK_BUFFER, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (r < 0) break;
            // End of stream from the client.
            if (r == 0) {
                // The acknowledgement: the byte count, after the client's end of
                // stream. Eight bytes always fit the fresh send buffer.
                if (kind == Kind::TcpDiscardAck) {
                    (void)::send(c.fd, &c.total, sizeof c.total, MSG_NOSIGNAL);
                }
                break;
            }
            c.total += static_cast<std::uint64_t>(r);
            // Discard mode sends nothing back until the client's end of stream.
            if (kind == Kind::TcpDiscardAck) continue;
            const ssize_t w = ::send(c.fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL);
            // Any send error other than a full buffer ends the connection.
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            const std::size_t taken = w < 0 ? 0 : static_cast<std::size_t>(w);
            // Bytes the socket did not take are kept. The next loop turn tries them first and
            // returns on EAGAIN.
            if (taken < static_cast<std::size_t>(r)) c.pending.assign(buf + taken, buf + r);
            // The whole request echoed: the sink closes first.
            if (kind == Kind::TcpEchoOnce && c.pending.empty() && c.total >= REQUEST_SIZE) break;
        }
        ::close(c.fd);
        return false;
    }

    // One TCP sink thread: accepts on its own listener and serves every connection through one
    // epoll until its waker is written.
    void tcp_loop(int listen_fd, int waker) {
        Epoll ep;
        // The addresses of the sockets and wakers vectors tell these two registrations apart from
        // connections, whose data is a Conn pointer.
        ep.add(listen_fd, EPOLLIN, &sockets);  // the listener's marker
        ep.add(waker, EPOLLIN, &wakers);       // the stop's marker
        std::vector<char> buf(SINK_BUFFER);
        // The connections still open, so that those left when the loop stops can be closed and
        // freed.
        std::unordered_set<Conn*> live;
        epoll_event events[256];
        bool stop = false;
        while (!stop) {
            // No timeout: only a write to the waker ends the loop.
            const int n = ep.wait(events, 256, -1);
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                if (p == &wakers) {
                    // The rest of this batch is still handled before the loop exits.
                    stop = true;
                } else if (p == &sockets) {
                    while (true) {
                        // The listener is non-blocking, so accept4 fails with EAGAIN once the
                        // backlog is drained.
                        const int fd = ::accept4(listen_fd, nullptr, nullptr,
                                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (fd < 0) break;
                        auto* c = new Conn{fd, 0, {}};
                        // Edge-triggered: serve() always runs until the socket would block.
                        if (ep.add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c)) {
                            live.insert(c);
                        } else {
                            ::close(fd);
                            delete c;
                        }
                    }
                } else {
                    auto* c = static_cast<Conn*>(p);
                    // false means serve already closed the socket, and closing it also removed it
                    // from epoll.
                    if (!serve(*c, buf.data())) {
                        live.erase(c);
                        delete c;
                    }
                }
            }
        }
        // Connections still open at stop are closed without any further I/O.
        for (Conn* c : live) {
            ::close(c->fd);
            delete c;
        }
    }

    void udp_loop(int fd) {
        constexpr int BATCH = 64;
        // 65536 bytes holds any UDP datagram; 2048 bytes holds the 512-byte load with room to
        // spare.
        const std::size_t size = kind == Kind::UdpEchoLarge ? 65536 : 2048;
        std::vector<char> bufs(static_cast<std::size_t>(BATCH) * size);
        mmsghdr msgs[BATCH];
        iovec iov[BATCH];
        sockaddr_in from[BATCH];
        while (!stopping.load(std::memory_order_relaxed)) {
            for (int i = 0; i < BATCH; ++i) {
                iov[i] = {bufs.data() + static_cast<std::size_t>(i) * size, size};
                // Reset on every turn, because recvmmsg rewrites msg_namelen and the echo step
                // shrinks iov_len.
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // MSG_WAITFORONE blocks only for the first datagram, up to the 100 ms receive timeout,
            // then takes whatever is already queued, up to BATCH.
            const int n = ::recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, nullptr);
            // A timeout or error gives n <= 0, and the loop goes back to check stopping.
            if (n <= 0) continue;
            // Each echo is exactly as long as what arrived. It goes back to the sender's address
            // in from[i], which msg_name still points to.
            for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
            (void)::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
        }
    }
};

Sink::Sink(Kind kind, int threads) : impl_(std::make_unique<Impl>()) {
    impl_->kind = kind;
    const bool udp = kind == Kind::UdpEcho || kind == Kind::UdpEchoLarge;
    // At least one socket and thread, even when threads is 0 or negative.
    for (int i = 0; i < std::max(1, threads); ++i) {
        // TCP listeners are non-blocking for the accept loop. UDP sockets block, bounded by the
        // receive timeout set below.
        const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC |
                                             (udp ? 0 : SOCK_NONBLOCK),
                                0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        // After the first bind, port_ holds the port that socket got. Every later socket binds
        // that same port, and with SO_REUSEPORT the kernel spreads traffic over the threads'
        // sockets.
        sockaddr_in a = loopback(port_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("sink bind failed");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Read back so that later sockets reuse the port the first bind received.
        port_ = ntohs(a.sin_port);
        impl_->sockets.push_back(fd);
        if (udp) {
            // The sink's own buffer is large, so that the direct path loses nothing.
            const int size = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            // Bounds each blocking receive in udp_loop to 100 ms, so the loop sees stopping soon
            // after the destructor sets it.
            timeval tv{0, 100000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        } else {
            ::listen(fd, 4096);
            // Non-blocking eventfd; one 8-byte write from the destructor makes it readable.
            impl_->wakers.push_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        }
    }
    // Threads start only after every socket is bound and each TCP socket has its waker at the same
    // index.
    for (std::size_t i = 0; i < impl_->sockets.size(); ++i) {
        const int fd = impl_->sockets[i];
        if (udp) {
            impl_->threads.emplace_back([this, fd] { impl_->udp_loop(fd); });
        } else {
            const int waker = impl_->wakers[i];
            impl_->threads.emplace_back([this, fd, waker] { impl_->tcp_loop(fd, waker); });
        }
    }
}

Sink::~Sink() {
    // Stop order: set the flag for the UDP threads, write to each waker for the TCP threads, join,
    // and only then close the sockets the threads used.
    impl_->stopping = true;
    for (int w : impl_->wakers) {
        // An eventfd takes only 8-byte writes.
        const std::uint64_t one = 1;
        (void)::write(w, &one, sizeof one);
    }
    for (auto& t : impl_->threads) t.join();
    for (int fd : impl_->sockets) ::close(fd);
    for (int fd : impl_->wakers) ::close(fd);
}

// Per-thread CPU clocks, indexed like the threads, read from the calling thread. A thread whose
// clock cannot be obtained reads 0. with_busy subtracts two such readings.
std::vector<double> Sink::thread_cpu() const {
    std::vector<double> cpu;
    for (auto& t : impl_->threads) {
        clockid_t id;
        // std::thread::native_handle is a non-const member, hence the cast.
        auto& thread = const_cast<std::thread&>(t);
        cpu.push_back(pthread_getcpuclockid(thread.native_handle(), &id) == 0 ? seconds_of(id) : 0);
    }
    return cpu;
}

// ---------------------------------------------------------------------------
// TCP bulk

Measured tcp_bulk(std::uint16_t port, int connections, std::uint64_t bytes, int threads) {
    // No more threads than connections, and at least one: for example, 8 threads for 1 connection
    // run just 1.
    threads = std::max(1, std::min(threads, connections));
    std::atomic<bool> ok{true};
    // Timed from before the threads start, so connect time and waiting for the acknowledgements
    // count too.
    const auto start = Clock::now();
    const double busy = run_threads(threads, [&](int t) {
        struct Conn {
            int fd;
            // Bytes still to send on this connection; it starts at bytes.
            std::uint64_t left;
            // The sink's 8-byte count, received into this field's raw memory, possibly over
            // several reads.
            std::uint64_t acked = 0;
            std::size_t ack_read = 0;
            bool connected = false;
            bool done = false;
        };
        std::vector<Conn> conns;
        for (int k : share_of(t, threads, connections)) {
            (void)k;
            // Non-blocking connect: success is checked on the first event.
            const int fd = start_connect(port);
            if (fd < 0) {
                ok = false;
                return;
            }
            conns.push_back({fd, bytes});
        }
        Epoll ep;
        // Registered only after conns stops growing, because each element's address is the epoll
        // data.
        for (auto& c : conns) ep.add(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &c);
        const std::vector<char> chunk(128 * 1024, 'x');
        std::size_t finished = 0;
        epoll_event events[16];
        while (finished < conns.size()) {
            // Ten seconds without any event stops this thread and fails the whole run.
            const int n = ep.wait(events, 16, 10000);
            if (n == 0) {
                ok = false;  // ten seconds without progress
                break;
            }
            for (int i = 0; i < n; ++i) {
                Conn& c = *static_cast<Conn*>(events[i].data.ptr);
                // Events that arrive after a connection finished are ignored, so it is counted
                // only once.
                if (c.done) continue;
                // The first event is the end of the connect; its error, if any, is in SO_ERROR.
                if (!c.connected) {
                    if (connect_failed(c.fd)) {
                        ok = false;
                        c.done = true;
                        ++finished;
                        continue;
                    }
                    c.connected = true;
                }
                bool failed = false;
                while (c.left > 0) {
                    const auto len = static_cast<std::size_t>(
                        std::min<std::uint64_t>(c.left, chunk.size()));
                    const ssize_t w = ::send(c.fd, chunk.data(), len, MSG_NOSIGNAL);
                    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    if (w <= 0) {
                        failed = true;
                        break;
                    }
                    c.left -= static_cast<std::uint64_t>(w);
                    // Closing the write side is how the sink sees end of stream and answers with
                    // its count.
                    if (c.left == 0) ::shutdown(c.fd, SHUT_WR);
                }
                while (!failed && c.left == 0) {
                    // The count can arrive in pieces; ack_read tracks how many of its 8 bytes are
                    // in.
                    auto* into = reinterpret_cast<char*>(&c.acked) + c.ack_read;
                    const ssize_t r = ::recv(c.fd, into, sizeof c.acked - c.ack_read, 0);
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    if (r <= 0) {
                        // recv returning 0 is the sink closing after its count. The run passed
                        // only if all 8 bytes came and they equal the bytes sent, for example
                        // 268435456 for one connection carrying 256 MiB.
                        failed = c.ack_read != sizeof c.acked || c.acked != bytes;
                        c.done = true;
                        break;
                    }
                    c.ack_read += static_cast<std::size_t>(r);
                }
                if (failed) {
                    ok = false;
                    c.done = true;
                }
                if (c.done) ++finished;
            }
        }
        for (auto& c : conns) ::close(c.fd);
    });
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Any failure on any connection reports 0 MB/s.
    if (!ok) return {0, busy};
    // Decimal megabytes: 268435456 bytes in 0.5 s gives about 536.9 MB/s.
    return {static_cast<double>(bytes) * connections / secs / 1e6, busy};
}

// ---------------------------------------------------------------------------
// TCP connection rate

Measured tcp_connection_rate(std::uint16_t port, int workers, double seconds, int threads) {
    // No more threads than workers, and at least one.
    threads = std::max(1, std::min(threads, workers));
    std::atomic<std::uint64_t> done{0}, failed{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    const double busy = run_threads(threads, [&](int t) {
        struct Slot {
            int fd = -1;
            std::size_t echoed = 0;
            bool sent = false;
            bool closed = false;  // the sink's end of stream has arrived
        };
        // Each thread holds a fixed number of slots, so their addresses stay valid as epoll data.
        std::vector<Slot> slots(share_of(t, threads, workers).size());
        Epoll ep;
        char msg[Sink::REQUEST_SIZE];
        std::memset(msg, 'c', sizeof msg);
        // One spare byte, so that data beyond the request is seen instead of being cut off.
        char back[Sink::REQUEST_SIZE + 1];  // one byte more, to see the end of stream
        std::uint64_t mine = 0, my_failures = 0;
        // Starts the slot's next connection; one edge-triggered registration
        // serves the connect (writable) and the echo (readable).
        auto open = [&](Slot& s) {
            // Retries until a connect starts and is registered or the deadline passes. Each failed
            // try counts as a failure.
            s = Slot{};
            while (Clock::now() < until) {
                s.fd = start_connect(port);
                if (s.fd >= 0 && ep.add(s.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &s)) return;
                if (s.fd >= 0) ::close(s.fd);
                s.fd = -1;
                ++my_failures;
            }
        };
        auto finish = [&](Slot& s) {
            // A connection counts as failed unless the sink closed after exactly one echoed
            // request.
            if (!s.closed || s.echoed != sizeof msg) ++my_failures;
            ::close(s.fd);
            s.fd = -1;
            open(s);
        };
        for (auto& s : slots) open(s);
        epoll_event events[64];
        while (Clock::now() < until) {
            // A 10 ms timeout lets the loop notice the deadline even without events.
            const int n = ep.wait(events, 64, 10);
            for (int i = 0; i < n; ++i) {
                Slot& s = *static_cast<Slot*>(events[i].data.ptr);
                // The slot could not be reopened before the deadline.
                if (s.fd < 0) continue;
                if (!s.sent) {
                    // No writability or error yet: the connect is still under way.
                    if (!(events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
                    if (connect_failed(s.fd) ||
                        ::send(s.fd, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg) {
                        finish(s);
                        continue;
                    }
                    s.sent = true;
                }
                // The echo, then the sink's end of stream; only then does the client
                // close, so that the sink is the side that closed first.
                bool failed = false;
                // Reads the echo until the sink's end of stream, or until the spare byte fills.
                while (!s.closed && s.echoed < sizeof back) {
                    const ssize_t r = ::recv(s.fd, back + s.echoed, sizeof back - s.echoed, 0);
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    // An error also ends the reading, but it is marked as failed.
                    if (r < 0) failed = true;
                    if (r <= 0) {
                        s.closed = true;
                        break;
                    }
                    s.echoed += static_cast<std::size_t>(r);
                }
                // Success means end of stream after exactly REQUEST_SIZE bytes. Each one is
                // counted, and the slot moves straight on to its next connection.
                if (s.closed && !failed && s.echoed == sizeof msg) {
                    ++mine;
                    finish(s);
                } else if (s.closed || s.echoed > sizeof msg ||
                           (events[i].events & EPOLLERR)) {
                    finish(s);
                }
            }
        }
        // Connections still in progress at the deadline are closed and counted neither way.
        for (auto& s : slots) {
            if (s.fd >= 0) ::close(s.fd);
        }
        done += mine;
        failed += my_failures;
    });
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Completed connections over the whole wall time, which includes thread startup.
    return {static_cast<double>(done.load()) / secs, busy, failed.load()};
}

// ---------------------------------------------------------------------------
// Round trips

RoundTrips tcp_round_trips(std::uint16_t port, int count) {
    RoundTrips result;
    const auto wall0 = Clock::now();
    // Runs on the calling thread alone, so its own CPU clock gives the busy share.
    const double cpu0 = own_thread_cpu();
    const int fd = start_connect(port);
    if (fd < 0) return result;
    Epoll ep;
    // The only registration, so no pointer is needed.
    ep.add(fd, EPOLLIN, nullptr);
    epoll_event e{};
    char msg[64];
    std::memset(msg, 'r', sizeof msg);
    char back[64];
    result.samples.reserve(static_cast<std::size_t>(count));
    // The connect completes before the first send can.
    {
        // A separate epoll waits for the connect, so the main one only ever reports readability.
        Epoll out;
        out.add(fd, EPOLLOUT, nullptr);
        if (out.wait(&e, 1, 5000) != 1 || connect_failed(fd)) {
            ::close(fd);
            return result;
        }
    }
    for (int i = 0; i < count; ++i) {
        // Each sample runs from just before the send to the last echoed byte.
        const auto t0 = Clock::now();
        if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg) break;
        std::size_t got = 0;
        while (got < sizeof back) {
            // Five seconds with nothing to read ends the run, keeping the samples taken so far.
            if (ep.wait(&e, 1, 5000) != 1) break;
            const ssize_t r = ::recv(fd, back + got, sizeof back - got, MSG_DONTWAIT);
            // epoll here is level-triggered; an empty read just waits again.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        // An incomplete echo ends the run, so a failed run returns fewer than count samples.
        if (got < sizeof back) break;
        result.samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    // Includes the connect, so a run cut short still reports its share.
    result.busy = wall > 0 ? (own_thread_cpu() - cpu0) / wall : 0;
    return result;
}

// ---------------------------------------------------------------------------
// UDP echo

UdpResult udp_echo(std::uint16_t port, int clients, int in_flight, double seconds, int threads) {
    // No more threads than clients, and at least one.
    threads = std::max(1, std::min(threads, clients));
    std::atomic<std::uint64_t> sent{0}, received{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    constexpr std::size_t SIZE = 512;
    constexpr int BATCH = 64;
    const double busy = run_threads(threads, [&](int t) {
        struct Client {
            int fd = -1;
            int outstanding = 0;
            // Per-client counts, summed into the shared atomics once at the end.
            std::uint64_t sent = 0, received = 0;
            // When the client last received an echo, or last had its window reset.
            Clock::time_point last_progress;
        };
        // Sized once, so each client's address stays valid as epoll data.
        std::vector<Client> mine(share_of(t, threads, clients).size());
        Epoll ep;
        std::vector<char> out(SIZE, 'u');
        std::vector<char> in(static_cast<std::size_t>(BATCH) * 2048);
        // Shared by send_some and receive_all; both run only on this thread.
        mmsghdr msgs[BATCH];
        iovec iov[BATCH];
        // Sends up to `count` datagrams in one call; the number sent.
        auto send_some = [&](Client& c, int count) {
            // At most one batch per call: in_flight 8 sends 8 at once.
            count = std::min(count, BATCH);
            for (int i = 0; i < count; ++i) {
                iov[i] = {out.data(), SIZE};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // The socket is connected, so no destination address is set per message.
            const int n = ::sendmmsg(c.fd, msgs, static_cast<unsigned>(count), 0);
            // On failure nothing is counted and the window stays as it was.
            if (n <= 0) return;
            c.sent += static_cast<std::uint64_t>(n);
            c.outstanding += n;
        };
        const sockaddr_in to = loopback(port);
        for (auto& c : mine) {
            // Connected, so the socket also receives only from the target port.
            c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ep.add(c.fd, EPOLLIN, &c);
            c.last_progress = Clock::now();
            // Each client starts with a full window of in_flight datagrams.
            send_some(c, in_flight);
        }
        // Drains the socket in batches of up to BATCH and credits each echo against the window.
        auto receive_all = [&](Client& c) {
            while (true) {
                for (int i = 0; i < BATCH; ++i) {
                    iov[i] = {in.data() + static_cast<std::size_t>(i) * 2048, 2048};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = ::recvmmsg(c.fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
                if (n <= 0) return 0;
                c.received += static_cast<std::uint64_t>(n);
                // Echoes that arrive late, after a window reset, could push the count below zero;
                // it stops at 0.
                c.outstanding = std::max(0, c.outstanding - n);
                if (n < BATCH) return n;
            }
        };
        epoll_event events[64];
        auto next_check = Clock::now();
        while (true) {
            const auto now = Clock::now();
            if (now >= until) break;
            // A 20 ms wait keeps the deadline and the loss check running when no echoes come.
            const int n = ep.wait(events, 64, 20);
            for (int i = 0; i < n; ++i) {
                Client& c = *static_cast<Client*>(events[i].data.ptr);
                if (receive_all(c) > 0) c.last_progress = now;
                // Refills the window by as many datagrams as came back.
                if (c.outstanding < in_flight) send_some(c, in_flight - c.outstanding);
            }
            // A datagram without an echo within 200 ms counts as lost: the client
            // then fills its window again.
            if (now >= next_check) {
                // The loss check runs at most every 20 ms.
                next_check = now + std::chrono::milliseconds(20);
                for (auto& c : mine) {
                    // A client with no echo for 200 ms has its window counted as lost and resent
                    // in full.
                    if (now - c.last_progress > std::chrono::milliseconds(200)) {
                        c.outstanding = 0;
                        c.last_progress = now;
                        send_some(c, in_flight);
                    }
                }
            }
        }
        // The echoes still on their way.
        const auto drain_until = Clock::now() + std::chrono::milliseconds(100);
        // Echoes counted here add to received but no longer to sent.
        while (Clock::now() < drain_until) {
            const int n = ep.wait(events, 64, 20);
            for (int i = 0; i < n; ++i) receive_all(*static_cast<Client*>(events[i].data.ptr));
        }
        std::uint64_t s = 0, r = 0;
        for (auto& c : mine) {
            s += c.sent;
            r += c.received;
            ::close(c.fd);
        }
        sent += s;
        received += r;
    });
    // The time of the sending phase; the drain adds no echoes to speak of.
    const double secs = std::chrono::duration<double>(until - start).count();
    // Both figures are totals over all threads, combined after run_threads has joined them.
    const double s = static_cast<double>(sent.load());
    // Received is capped at sent, so loss never goes below 0.
    const double r = static_cast<double>(std::min(received.load(), sent.load()));
    // Example: 100000 sent and 99950 received gives a loss of 0.0005. Nothing sent at all reads as
    // total loss, 1.0.
    return {r / secs, s > 0 ? (s - r) / s : 1.0, busy};
}

// ---------------------------------------------------------------------------

IdleConnections::IdleConnections(std::uint16_t port, int count) {
    // Blocking connects, opened one by one. The first failure stops the loop, so opened() can be
    // less than count.
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const sockaddr_in a = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        // Kept open, sending nothing, until the destructor closes them.
        fds_.push_back(fd);
    }
}

IdleConnections::~IdleConnections() {
    for (int fd : fds_) ::close(fd);
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Takes a copy, so sorting leaves the caller's samples as they were.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank with rounding: with 5 values, p 0.5 gives 0.5*4+0.5 = 2.5, index 2, the middle;
    // p 0.99 gives 4.46, index 4, the largest.
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    // Keeps the index in range when p is above 1.
    return v[std::min(i, v.size() - 1)];
}

}  // namespace kavlion::bench
