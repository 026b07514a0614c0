/*
 * Writes bytes to standard output or error through one loop over partial writes.
 */
#include "platform/standard_streams.hpp"

#include <unistd.h>

#include <cerrno>

namespace kavlion::platform {

namespace {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal is retried; any other failure, or a zero-byte write,
        // discards the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_standard_output(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }

void write_standard_error(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

}  // namespace kavlion::platform
