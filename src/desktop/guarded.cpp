/*
 * Reports an unrecoverable state and aborts, flushing stderr first so the message is not lost.
 */
#include "desktop/guarded.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavlion::desktop {

void fatal_error(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kavlion::desktop
