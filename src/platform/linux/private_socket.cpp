#include "platform/private_socket.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <exception>

#include "platform/linux/socket_error.hpp"

namespace kavlion::platform {

std::intptr_t open_private_handle(int family, int type, int protocol, std::error_code& ec) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        ec = last_socket_error();
        return -1;
    }
    ec.clear();
    return fd;
}

void close_handle(std::intptr_t handle) {
    ::close(static_cast<int>(handle));
}

asio::awaitable<std::error_code> accept_private(asio::ip::tcp::acceptor& acceptor,
                                                asio::ip::tcp::socket& client,
                                                asio::ip::tcp::endpoint& peer) {
    // asio's accept calls accept(2), whose descriptor is inherited until marked.
    // accept4 must not block the thread: the acceptor made no wait of asio's yet.
    if (!acceptor.native_non_blocking()) {
        std::error_code ec;
        acceptor.native_non_blocking(true, ec);
        if (ec) co_return ec;
    }
    bool suspended = false;
    while (true) {
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(acceptor.native_handle(), static_cast<sockaddr*>(peer.data()),
                                 &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(length);
            std::error_code ec;
            client.assign(peer.protocol(), fd, ec);
            if (ec) ::close(fd);
            // Through the scheduler, as asio completes an accept that needed no wait,
            // so that the other tasks of this thread get their turn between connections.
            if (!suspended) {
                const auto executor = co_await asio::this_coro::executor;
                co_await asio::post(executor, asio::use_awaitable);
            }
            co_return ec;
        }
        const int code = errno;
        // What asio's accept retries at once: a connection reset while it waited.
        if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) {
            co_return std::error_code(code, asio::error::get_system_category());
        }
        auto [waited] = co_await acceptor.async_wait(
            asio::ip::tcp::acceptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
        if (waited) co_return waited;
        suspended = true;
    }
}

std::optional<asio::ip::tcp::acceptor> share_listener(asio::ip::tcp::acceptor& listener,
                                                      asio::io_context& io) {
    std::error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) return std::nullopt;
    // A descriptor of the same socket, private from the start like the original.
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<asio::ip::tcp::acceptor> copy;
    try {
        copy.emplace(io);
    } catch (const std::exception&) {
        ::close(fd);
        return std::nullopt;
    }
    copy->assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return copy;
}

namespace {

// A socket filter that drops every datagram, or none again.
bool drop_everything(int fd) {
    sock_filter drop{BPF_RET | BPF_K, 0, 0, 0};
    const sock_fprog program{1, &drop};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void take_everything(int fd) {
    const int unused = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
}

}  // namespace

std::vector<asio::ip::udp::socket> share_udp_port(asio::ip::udp::socket& socket,
                                                  std::span<asio::io_context* const> on) {
    std::vector<asio::ip::udp::socket> copies;
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec || on.empty()) return copies;
    try {
        copies.reserve(on.size());
    } catch (const std::exception&) {
        return copies;
    }
    // Set on the bound socket only now, so that its own bind still failed when
    // anybody held the port; the copies join it. Where this call set it and no copy
    // came of it, however the attempt ended, it is cleared again: a port shared with
    // nobody stays closed to others.
    const int fd = socket.native_handle();
    int was = 0;
    socklen_t length = sizeof was;
    if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &was, &length) != 0) return copies;
    const int yes = 1;
    if (!was && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) return copies;
    const auto close_again = [&] {
        if (was) return;
        const int off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
    };
    // Each join changes which socket the system picks for a sender, so that a
    // sender's datagrams could be spread over several copies that each joined in
    // between. While the copies join, every socket of the port drops what arrives,
    // as if it had come before the port was bound: the choice changes once, from
    // the socket alone to the whole group, and what waits on the socket from before
    // is all older than anything a copy receives. Where the system refuses the filter
    // (the socket's option memory is short, as under a low net.core.optmem_max), no
    // copy joins.
    if (!drop_everything(fd)) {
        close_again();
        return copies;
    }
    for (asio::io_context* io : on) {
        std::optional<asio::ip::udp::socket> copy;
        try {
            copy.emplace(*io);
        } catch (const std::exception&) {
            break;
        }
        open_private(*copy, local.protocol(), ec);
        if (ec) break;
        const int copy_fd = copy->native_handle();
        if (::setsockopt(copy_fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
            !drop_everything(copy_fd)) {
            break;
        }
        copy->bind(local, ec);
        if (ec) break;
        copies.push_back(std::move(*copy));
    }
    for (auto& copy : copies) take_everything(copy.native_handle());
    take_everything(fd);
    if (copies.empty()) close_again();
    return copies;
}

std::optional<asio::ip::tcp::socket> move_socket(asio::ip::tcp::socket& socket,
                                                 asio::io_context& io) {
    std::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return std::nullopt;
    std::optional<asio::ip::tcp::socket> moved;
    try {
        moved.emplace(io);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Leaves the descriptor open and takes it out of the old loop's epoll set.
    const int fd = socket.release(ec);
    if (ec) return std::nullopt;
    moved->assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return moved;
}

bool is_inherited(std::intptr_t handle) {
    const int flags = ::fcntl(static_cast<int>(handle), F_GETFD);
    return flags >= 0 && !(flags & FD_CLOEXEC);
}

}  // namespace kavlion::platform
