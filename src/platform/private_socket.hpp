#pragma once

// Sockets that no child process gets a copy of. A child that inherits a listening
// socket or a connection keeps the port bound and the connection open (no end of
// stream reaches the peer) for as long as it runs, whatever the program does with
// its own descriptor. So every socket is made uninheritable as it is created, in
// the same call, never afterwards: another thread may start a child in between.
// Linux: SOCK_CLOEXEC, and accept4 for accepted connections. Windows: the socket
// without HANDLE_FLAG_INHERIT (only children started with handle inheritance could
// get it there at all).

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kavlion::platform {

// A new socket's native handle, not inherited by children; or ec set.
std::intptr_t open_private_handle(int family, int type, int protocol, std::error_code& ec);

// Closes a native handle that no asio object owns.
void close_handle(std::intptr_t handle);

// Opens the closed `socket` (a socket or an acceptor) for `protocol`, as its own
// open would, but not inherited by children.
template <typename Socket>
void open_private(Socket& socket, const typename Socket::protocol_type& protocol,
                  std::error_code& ec) {
    const std::intptr_t handle =
        open_private_handle(protocol.family(), protocol.type(), protocol.protocol(), ec);
    if (ec) return;
    socket.assign(protocol, static_cast<typename Socket::native_handle_type>(handle), ec);
    if (ec) close_handle(handle);
}

// Waits for the next connection on `acceptor` and accepts it into the closed
// `client`, which may belong to another io_context; the connection is not
// inherited by children. The error is what asio's own accept would report (too
// many open files, or operation_aborted once the acceptor is closed).
asio::awaitable<std::error_code> accept_private(asio::ip::tcp::acceptor& acceptor,
                                                asio::ip::tcp::socket& client,
                                                asio::ip::tcp::endpoint& peer);

// Another acceptor of the listening socket `listener`, on `io`, so that the worker
// threads of a port can each accept its connections where they relay them; it is
// as private as `listener`, and the port stays bound until every copy is closed.
// Nothing where the system cannot share a socket between event loops (Windows: a
// socket belongs to one completion port for good) or the copy failed (out of
// descriptors).
std::optional<asio::ip::tcp::acceptor> share_listener(asio::ip::tcp::acceptor& listener,
                                                      asio::io_context& io);

// Other sockets bound on the address of the bound UDP `socket`, one on each of
// `on` as far as they can be made, so that several worker threads can each receive
// on the port: the system hands every datagram to one of them by a hash of its
// sender's address and port, so that a sender's datagrams always reach the same
// socket and keep their order. The group is formed at once: what arrives while the
// copies join is dropped, so that what waits on `socket` from before is older than
// anything a copy receives. `socket` itself was bound alone (a port that another
// program already holds is refused as ever); once it has copies, another program of
// the same user that asks for the same sharing could join the port too. As private
// as `socket`. None where the system has no such sharing (Windows), the first copy
// failed (out of descriptors) or the filter that drops datagrams while the copies
// join was refused; `socket` is then left as closed to others as it was.
std::vector<asio::ip::udp::socket> share_udp_port(asio::ip::udp::socket& socket,
                                                  std::span<asio::io_context* const> on);

// Moves the connected `socket` to the event loop of `io`, where the system allows
// it, and returns it there. Nothing where it does not (Windows: the socket stays in
// the completion port it was made for), or when the move failed; `socket` is then
// still open where it was, unless the move failed half-way, which closes it.
std::optional<asio::ip::tcp::socket> move_socket(asio::ip::tcp::socket& socket,
                                                 asio::io_context& io);

// Whether a child process started now would get a copy of `handle`.
bool is_inherited(std::intptr_t handle);

}  // namespace kavlion::platform
