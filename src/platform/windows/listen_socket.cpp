/*
 * Leaves the listening socket unchanged: the call does nothing on Windows.
 */
#include "platform/listen_socket.hpp"

namespace kavlion::platform {

void allow_listen_after_time_wait(std::intptr_t) {}

}  // namespace kavlion::platform
