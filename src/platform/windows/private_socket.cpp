#include "platform/private_socket.hpp"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <asio/experimental/as_tuple.hpp>

namespace kavlion::platform {

std::intptr_t open_private_handle(int family, int type, int protocol, std::error_code& ec) {
    const SOCKET socket = ::WSASocketW(family, type, protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        ec = std::error_code(::WSAGetLastError(), asio::error::get_system_category());
        return -1;
    }
    if (family == AF_INET6) {
        // As asio's own open: IPv4 peers reach an IPv6 socket too.
        DWORD off = 0;
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                     sizeof off);
    }
    ec.clear();
    return static_cast<std::intptr_t>(socket);
}

void close_handle(std::intptr_t handle) {
    ::closesocket(static_cast<SOCKET>(handle));
}

asio::awaitable<std::error_code> accept_private(asio::ip::tcp::acceptor& acceptor,
                                                asio::ip::tcp::socket& client,
                                                asio::ip::tcp::endpoint& peer) {
    // asio makes the accepted socket itself, inheritable; the moment until it is
    // marked matters only to a child started with handle inheritance just then, and
    // this program starts none.
    auto [error] = co_await acceptor.async_accept(
        client, peer, asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) {
        ::SetHandleInformation(
            reinterpret_cast<HANDLE>(static_cast<SOCKET>(client.native_handle())),
            HANDLE_FLAG_INHERIT, 0);
    }
    co_return error;
}

std::optional<asio::ip::tcp::acceptor> share_listener(asio::ip::tcp::acceptor&,
                                                      asio::io_context&) {
    // A duplicated handle is still the one socket, which its completion port keeps.
    return std::nullopt;
}

std::vector<asio::ip::udp::socket> share_udp_port(asio::ip::udp::socket&,
                                                  std::span<asio::io_context* const>) {
    // SO_REUSEADDR there lets any socket take over a port, not share it by sender.
    return {};
}

std::optional<asio::ip::tcp::socket> move_socket(asio::ip::tcp::socket&, asio::io_context&) {
    return std::nullopt;
}

bool is_inherited(std::intptr_t handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace kavlion::platform
