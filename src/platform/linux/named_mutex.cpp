#include "platform/named_mutex.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/os_error.hpp"

// The name is an abstract-namespace Unix socket bound to the whole name: the
// kernel frees it when the last descriptor closes, also when the process dies,
// and a second bind of the name fails with EADDRINUSE, the counterpart of
// ERROR_ALREADY_EXISTS. The descriptor is close-on-exec so that a child process
// never inherits the claim.

namespace kavlion::platform {

namespace {

core::ErrorChain create_failure(int code) {
    return core::ErrorChain(os_error_text(code))
        .context("failed to create Kavlion single-instance mutex");
}

}  // namespace

void NamedMutex::close() noexcept {
    if (handle_ == kNone) return;
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

core::Result<NamedMutexOutcome> acquire_named_mutex(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return core::fail("single-instance mutex name contains NUL");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading NUL of sun_path selects the abstract namespace.
    if (name.size() > sizeof address.sun_path - 1) {
        return std::unexpected(create_failure(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(create_failure(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        return NamedMutexOutcome{NamedMutexOutcome::Acquired{NamedMutex(fd)}};
    }
    const int code = errno;
    if (code != EADDRINUSE) {
        ::close(fd);
        return std::unexpected(create_failure(code));
    }
    if (::close(fd) != 0) {
        return std::unexpected(core::ErrorChain(last_os_error_text())
                                   .context("failed to close duplicate single-instance mutex"));
    }
    return NamedMutexOutcome{NamedMutexOutcome::AlreadyExists{}};
}

}  // namespace kavlion::platform
