#include "platform/listen_socket.hpp"

#include <sys/socket.h>

namespace kavlion::platform {

void allow_listen_after_time_wait(std::intptr_t socket) {
    // A failure leaves the socket as it was: the bind then reports what it must.
    const int on = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace kavlion::platform
