#include "platform/private_socket.hpp"

#include <fcntl.h>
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

std::optional<asio::ip::udp::socket> share_udp_port(asio::ip::udp::socket& socket,
                                                    asio::io_context& io) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    // Set on the bound socket only now, so that its own bind still failed when
    // anybody held the port; the copies join it. Where this call set it and no copy
    // came of it, it is cleared again: a port shared with nobody stays closed to
    // others.
    const int fd = socket.native_handle();
    int was = 0;
    socklen_t length = sizeof was;
    if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &was, &length) != 0) return std::nullopt;
    const int on = 1;
    if (!was && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return std::nullopt;
    }
    auto copy = [&]() -> std::optional<asio::ip::udp::socket> {
        std::optional<asio::ip::udp::socket> made;
        try {
            made.emplace(io);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        open_private(*made, local.protocol(), ec);
        if (ec) return std::nullopt;
        if (::setsockopt(made->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            return std::nullopt;
        }
        made->bind(local, ec);
        if (ec) return std::nullopt;
        return made;
    }();
    if (!copy && !was) {
        const int off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
    }
    return copy;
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
