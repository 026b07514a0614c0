#include "platform/private_socket.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace kavlion::platform;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const auto LOOPBACK = asio::ip::address_v4::loopback();

template <typename Socket>
bool inherited(Socket& socket) {
    return is_inherited(static_cast<std::intptr_t>(socket.native_handle()));
}

// Runs `io` until `done` or two seconds have passed.
template <typename Done>
void run_until(asio::io_context& io, Done done) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        io.run_for(10ms);
        io.restart();
    }
}

// A private socket listening on a free loopback port.
tcp::acceptor private_listener(asio::io_context& io) {
    tcp::acceptor acceptor(io);
    std::error_code ec;
    open_private(acceptor, tcp::v4(), ec);
    EXPECT_FALSE(ec) << ec.message();
    acceptor.bind(tcp::endpoint(LOOPBACK, 0));
    acceptor.listen(8);
    return acceptor;
}

}  // namespace

// Each kind of socket the forwarder opens, against asio's own open as the control.
TEST(PrivateSocket, OpensSocketsNoChildInherits) {
    asio::io_context io;
    std::error_code ec;
    tcp::acceptor acceptor(io);
    open_private(acceptor, tcp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    tcp::socket stream(io);
    open_private(stream, tcp::v6(), ec);
    ASSERT_FALSE(ec) << ec.message();
    udp::socket datagram(io);
    open_private(datagram, udp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(inherited(acceptor));
    EXPECT_FALSE(inherited(stream));
    EXPECT_FALSE(inherited(datagram));
    // They work as asio's own sockets do.
    acceptor.bind(tcp::endpoint(LOOPBACK, 0), ec);
    EXPECT_FALSE(ec) << ec.message();
    datagram.bind(udp::endpoint(LOOPBACK, 0), ec);
    EXPECT_FALSE(ec) << ec.message();

    udp::socket plain(io, udp::v4());
    EXPECT_TRUE(inherited(plain));
}

TEST(PrivateSocket, OpeningAnOpenSocketFailsAndKeepsIt) {
    asio::io_context io;
    udp::socket datagram(io, udp::v4());
    const auto before = datagram.native_handle();
    std::error_code ec;
    open_private(datagram, udp::v4(), ec);
    EXPECT_EQ(ec, asio::error::already_open);
    EXPECT_EQ(datagram.native_handle(), before);
}

// The connection lands on a socket of another io_context, uninheritable, with the
// client's address; closing the acceptor ends a waiting accept.
TEST(PrivateSocket, AcceptsConnectionsNoChildInherits) {
    asio::io_context io;
    asio::io_context other;
    tcp::acceptor acceptor = private_listener(io);

    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served(other);
    tcp::endpoint peer;
    std::optional<std::error_code> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            outcome = co_await accept_private(acceptor, served, peer);
        },
        asio::detached);
    run_until(io, [&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << outcome->message();
    ASSERT_TRUE(served.is_open());
    EXPECT_FALSE(inherited(served));
    EXPECT_EQ(peer, client.local_endpoint());
    asio::write(client, asio::buffer("x", 1));
    char byte = 0;
    asio::read(served, asio::buffer(&byte, 1));
    EXPECT_EQ(byte, 'x');

    // Nothing waits in the backlog now: the accept waits until the acceptor closes.
    tcp::socket waiting(other);
    outcome.reset();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            outcome = co_await accept_private(acceptor, waiting, peer);
        },
        asio::detached);
    io.run_for(50ms);
    io.restart();
    EXPECT_FALSE(outcome);
    acceptor.close();
    run_until(io, [&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, asio::error::operation_aborted);
    EXPECT_FALSE(waiting.is_open());
}

// Linux: a copy of a listening socket accepts on another io_context and keeps the port
// listening until it is closed too; a connected socket moves to another io_context and
// its connection goes on there. Windows offers neither, and leaves the originals as
// they were.
TEST(PrivateSocket, ListenerCopiesAndMovedConnections) {
    asio::io_context io;
    asio::io_context other;
    std::error_code ec;
    tcp::acceptor acceptor = private_listener(io);
    const auto local = acceptor.local_endpoint();

    auto copy = share_listener(acceptor, other);
    tcp::socket client(io);
    client.connect(local);
    tcp::socket served(io);
#ifdef _WIN32
    EXPECT_FALSE(copy);
    acceptor.accept(served);
#else
    ASSERT_TRUE(copy);
    EXPECT_FALSE(inherited(*copy));
    acceptor.close();
    tcp::socket through_copy(other);
    copy->accept(through_copy);  // the connection made before the original closed
    served = std::move(through_copy);
    tcp::socket later(io);
    later.connect(local, ec);
    EXPECT_FALSE(ec) << "the copy still listens: " << ec.message();
    copy->close();
    tcp::socket refused(io);
    refused.connect(local, ec);
    EXPECT_TRUE(ec) << "no copy listens any more";
#endif

    asio::io_context third;
    const auto before = served.native_handle();
    auto moved = move_socket(served, third);
#ifdef _WIN32
    EXPECT_FALSE(moved);
    ASSERT_TRUE(served.is_open());
    EXPECT_EQ(served.native_handle(), before);
    tcp::socket& now = served;
    asio::io_context& loop = io;
#else
    ASSERT_TRUE(moved);
    EXPECT_FALSE(served.is_open());
    EXPECT_EQ(moved->native_handle(), before);
    tcp::socket& now = *moved;
    asio::io_context& loop = third;
#endif
    asio::write(client, asio::buffer("y", 1));
    char byte = 0;
    bool read = false;
    now.async_read_some(asio::buffer(&byte, 1), [&](std::error_code e, std::size_t n) {
        read = !e && n == 1;
    });
    run_until(loop, [&] { return read; });
    EXPECT_TRUE(read);
    EXPECT_EQ(byte, 'y');
}

// Copies of a bound UDP port: each sender's datagrams all reach one socket, the port
// that another socket holds is still refused to a plain bind, and no copy is inherited.
TEST(PrivateSocket, SharedUdpPortsKeepEachSenderOnOneSocket) {
    asio::io_context io;
    std::error_code ec;
    udp::socket bound(io);
    open_private(bound, udp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    bound.bind(udp::endpoint(LOOPBACK, 0));
    asio::io_context* const three[] = {&io, &io, &io};
#ifdef _WIN32
    // A socket belongs to one completion port there: the port is not shared.
    EXPECT_TRUE(share_udp_port(bound, three).empty());
#else
    const auto local = bound.local_endpoint();
    std::vector<udp::socket> sockets = share_udp_port(bound, three);
    ASSERT_EQ(sockets.size(), 3u);
    for (auto& copy : sockets) {
        EXPECT_FALSE(inherited(copy));
        EXPECT_EQ(copy.local_endpoint(), local);
    }
    sockets.push_back(std::move(bound));
    udp::socket intruder(io, udp::v4());
    intruder.bind(local, ec);
    EXPECT_EQ(ec, asio::error::address_in_use);

    // Twenty senders, five datagrams each: every sender's arrive on one socket alone.
    std::vector<udp::socket> senders;
    for (int i = 0; i < 20; ++i) {
        senders.emplace_back(io, udp::endpoint(LOOPBACK, 0));
        for (int k = 0; k < 5; ++k) senders.back().send_to(asio::buffer("d", 1), local);
    }
    std::map<std::uint16_t, std::set<std::size_t>> reached;  // sender port -> sockets
    std::size_t received = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (received < 100 && std::chrono::steady_clock::now() < until) {
        for (std::size_t s = 0; s < sockets.size(); ++s) {
            while (sockets[s].available() > 0) {
                char byte = 0;
                udp::endpoint from;
                sockets[s].receive_from(asio::buffer(&byte, 1), from);
                reached[from.port()].insert(s);
                ++received;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(received, 100u);
    std::set<std::size_t> used;
    for (const auto& [port, on] : reached) {
        EXPECT_EQ(on.size(), 1u) << "sender " << port << " reached several sockets";
        used.insert(on.begin(), on.end());
    }
    EXPECT_GT(used.size(), 1u) << "the system spread no sender over the copies";
#endif
}

#ifndef _WIN32
namespace {

// No more than `allowed` descriptors can be opened while it lives: the soft limit
// is set that far above the lowest free descriptor. Only plain calls may be made
// meanwhile.
class DescriptorsRunOut {
  public:
    explicit DescriptorsRunOut(int allowed) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &former_), 0);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowest, 0);
        ::close(lowest);
        rlimit low = former_;
        low.rlim_cur = static_cast<rlim_t>(lowest + allowed);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~DescriptorsRunOut() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &former_), 0); }

  private:
    rlimit former_{};
};

// How many more socket filters may be attached before the system refuses them, as it refuses
// one that the socket's option memory cannot hold (ENOMEM, as under a low
// net.core.optmem_max); below 0, no refusal.
std::atomic<int> filters_allowed{-1};

class FiltersRefused {
  public:
    explicit FiltersRefused(int allowed) { filters_allowed = allowed; }
    ~FiltersRefused() { filters_allowed = -1; }
};

// A private socket bound alone to a free loopback port.
udp::socket bound_alone(asio::io_context& io) {
    std::error_code ec;
    udp::socket bound(io);
    open_private(bound, udp::v4(), ec);
    EXPECT_FALSE(ec) << ec.message();
    bound.bind(udp::endpoint(LOOPBACK, 0));
    return bound;
}

// Whether another socket that asks to share the port is refused it.
bool closed_to_others(asio::io_context& io, const udp::endpoint& local) {
    std::error_code ec;
    udp::socket intruder(io, udp::v4());
    intruder.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    intruder.bind(local, ec);
    return ec == asio::error::address_in_use;
}

bool shares_its_port(udp::socket& socket) {
    int on = 0;
    socklen_t length = sizeof on;
    EXPECT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, &length), 0);
    return on != 0;
}

}  // namespace

// A port whose first copy could not be made (descriptors exhausted) is shared with
// nobody: another socket asking to share it is refused. Where only some copies could
// be made, the port is shared with those.
TEST(PrivateSocket, AUdpPortThatGotNoCopyStaysClosedToOthers) {
    asio::io_context io;
    udp::socket bound = bound_alone(io);
    const auto local = bound.local_endpoint();

    asio::io_context* const two[] = {&io, &io};
    std::vector<udp::socket> copies;
    {
        DescriptorsRunOut none(0);
        copies = share_udp_port(bound, two);
    }
    EXPECT_TRUE(copies.empty());
    EXPECT_FALSE(shares_its_port(bound));
    EXPECT_TRUE(closed_to_others(io, local));

    {
        DescriptorsRunOut one(1);
        copies = share_udp_port(bound, two);
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].local_endpoint(), local);
    EXPECT_TRUE(shares_its_port(bound));
}

// Where the filter that holds datagrams back while the copies join cannot be attached, no copy
// joins: the port is shared with nobody, stays closed to another socket asking to share it, and
// its socket receives, no filter left on it.
TEST(PrivateSocket, AUdpPortWhoseFilterIsRefusedStaysClosedToOthers) {
    struct Case {
        const char* what;
        int filters_allowed;
    };
    for (const Case& c :
         {Case{"refused on the port's own socket", 0}, Case{"refused on its first copy", 1}}) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        udp::socket bound = bound_alone(io);
        const auto local = bound.local_endpoint();

        asio::io_context* const two[] = {&io, &io};
        std::vector<udp::socket> copies;
        {
            FiltersRefused refused(c.filters_allowed);
            copies = share_udp_port(bound, two);
        }
        EXPECT_TRUE(copies.empty());
        EXPECT_FALSE(shares_its_port(bound));
        EXPECT_TRUE(closed_to_others(io, local));

        udp::socket sender(io, udp::endpoint(LOOPBACK, 0));
        sender.send_to(asio::buffer("d", 1), local);
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (bound.available() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(bound.available(), 1u);
    }
}
#endif

#ifndef _WIN32
// The test program's own setsockopt, in front of the system's: the code under test is linked
// into the program, so its calls come here. An unprivileged test has no other way to make the
// system refuse a filter (a network namespace's optmem_max is the administrator's to lower).
extern "C" int setsockopt(int fd, int level, int name, const void* value,
                          socklen_t length) noexcept {
    using Call = int (*)(int, int, int, const void*, socklen_t);
    static const auto system_call = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && name == SO_ATTACH_FILTER) {
        const int left = filters_allowed.load();
        if (left == 0) {
            errno = ENOMEM;
            return -1;
        }
        if (left > 0) filters_allowed = left - 1;
    }
    return system_call(fd, level, name, value, length);
}
#endif
