#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace kavlion::platform {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

int last_os_error() { return errno; }

std::string last_os_error_text() { return os_error_text(errno); }

std::string hresult_error_text(std::uint32_t hresult) {
    char buffer[256];
    const char* message = strerror_r(static_cast<int>(hresult & 0xFFFF), buffer, sizeof buffer);
    return fmt::format("{} (0x{:08X})", message, hresult);
}

}  // namespace kavlion::platform
