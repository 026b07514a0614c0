/*
 * Writes bytes to standard error, looping over partial writes until all of them are written.
 */
#include "platform/standard_error.hpp"

#include <unistd.h>

#include <cerrno>

namespace kavlion::platform {

void write_standard_error(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-byte write silently drops the rest.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace kavlion::platform
