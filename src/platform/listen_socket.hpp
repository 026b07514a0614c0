#pragma once

#include <cstdint>

namespace kavlion::platform {

// Prepares an open, not yet bound TCP socket (its native handle) for listening on a
// port that was just in use. Linux refuses the bind while the port's closed
// connections wait in TIME_WAIT, for about a minute after a busy listener stopped;
// address reuse lifts that, and on Linux it never lets two sockets listen on one
// port. Windows binds such a port anyway, and its address reuse would let another
// socket take a port in use, so nothing is set there.
void allow_listen_after_time_wait(std::intptr_t socket);

}  // namespace kavlion::platform
