/*
 * Fills a buffer from the kernel's getrandom, calling it again after short reads until every byte
 * is written.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace kavlion::platform {

core::Result<void> fill_secure_random(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // An interrupted call is retried; other errors return the OS error text.
            if (errno == EINTR) continue;
            return core::fail(last_os_error_text());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kavlion::platform
