#include "platform/standard_streams.hpp"

#include <windows.h>

#include <algorithm>

namespace kavlion::platform {

namespace {

// WriteFile on the handle itself: the C runtime's text mode would turn "\n" into "\r\n".
void write_all(DWORD which, std::string_view bytes) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace

void write_standard_output(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }

void write_standard_error(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }

}  // namespace kavlion::platform
