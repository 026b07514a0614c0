// A child process started while rules forward gets none of their sockets: no
// listener, no connection, no UDP socket. A copy in a child would keep the port
// bound and the connection open for as long as the child runs.

#if !defined(_WIN32)

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "forwarder/rule_start.hpp"
#include "support/free_port.hpp"
#include "udp_test_support.hpp"

extern char** environ;

using namespace kavlion;
using asio::ip::tcp;
using asio::ip::udp;
using kavlion::test::LOOPBACK;

namespace {

using namespace std::chrono_literals;

// The test's own sockets stay out of the child, so that what the child lists is the
// rule's alone.
template <typename Socket>
void keep_from_child(Socket& socket) {
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

std::string socket_name(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return fmt::format("socket:[{}]", info.st_ino);
}

// The sockets this process holds now, named as the child lists them.
std::set<std::string> sockets_of_this_process() {
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) sockets.insert(target);
    }
    return sockets;
}

// The sockets a child started now holds, as "socket:[inode]", listed by the child
// itself. Started with posix_spawn, which closes nothing.
std::set<std::string> sockets_of_a_child() {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char ls[] = "ls", dash_l[] = "-l", folder[] = "/proc/self/fd";
    char* argv[] = {ls, dash_l, folder, nullptr};
    pid_t child = -1;
    EXPECT_EQ(::posix_spawnp(&child, "ls", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    std::set<std::string> sockets;
    for (std::size_t at = 0; (at = listing.find("socket:[", at)) != std::string::npos;) {
        const auto end = listing.find(']', at);
        sockets.insert(listing.substr(at, end + 1 - at));
        at = end;
    }
    return sockets;
}

}  // namespace

TEST(ChildProcess, GetsNoneOfTheSocketsOfARuleStartedBeforeIt) {
    runtime::Runtime rt(2);
    asio::io_context io;

    // A TCP and a UDP target on one port, so that one rule of both protocols reaches
    // both.
    const std::uint16_t target_port = test::free_port();
    udp::socket udp_target(io, udp::endpoint(LOOPBACK, target_port));
    tcp::acceptor tcp_target(io, tcp::endpoint(LOOPBACK, target_port));
    const std::uint16_t listen_port = test::free_port();
    // What the process held before the rule (the test's own, the port claims) is
    // left out of the comparison.
    const std::set<std::string> before = sockets_of_this_process();

    model::Rule rule;
    rule.name = "r";
    rule.protocol = model::Protocol::Both;
    rule.listen = {{127, 0, 0, 1}, listen_port};
    rule.target = fmt::format("127.0.0.1:{}", target_port);
    auto started = rt.block_on(forwarder::start_rule(rt, rule));
    ASSERT_TRUE(started) << started.error().full();

    // One relayed connection (accepted and outgoing socket) and one UDP session
    // (upstream socket), all open while the child starts.
    tcp::socket client(io);
    client.connect(tcp::endpoint(LOOPBACK, listen_port));
    tcp::socket served = tcp_target.accept();
    asio::write(client, asio::buffer("x", 1));
    char byte = 0;
    asio::read(served, asio::buffer(&byte, 1));
    udp::socket udp_client(io, udp::endpoint(LOOPBACK, 0));
    udp_client.send_to(asio::buffer("d", 1), udp::endpoint(LOOPBACK, listen_port));
    udp::endpoint from;
    udp_target.receive_from(asio::buffer(&byte, 1), from);
    EXPECT_EQ(started->stats->active_conns.load(), 2u);

    keep_from_child(client);
    keep_from_child(served);
    keep_from_child(udp_client);
    // One socket the child must see, so that an empty list means what it says.
    udp::socket inherited(io, udp::v4());
    const std::string expected = socket_name(inherited.native_handle());

    std::set<std::string> new_in_child;
    for (const auto& name : sockets_of_a_child()) {
        if (!before.contains(name)) new_in_child.insert(name);
    }
    EXPECT_EQ(new_in_child, std::set<std::string>{expected});

    rt.block_on(std::move(*started).stop());
}

#endif
