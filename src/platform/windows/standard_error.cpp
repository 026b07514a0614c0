/*
 * Writes raw bytes to standard error with WriteFile, in chunks, and stops silently when there is
 * no handle or a write fails.
 */
#include "platform/standard_error.hpp"

#include <windows.h>

#include <algorithm>

namespace kavlion::platform {

void write_standard_error(std::string_view bytes) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        // A short write resumes after its last byte; zero written ends the loop.
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace kavlion::platform
