#include "platform/standard_output.hpp"

#include <windows.h>

namespace kavlion::platform {

// WriteFile on the handle itself: the C runtime's text mode would turn "\n" into "\r\n".
void write_standard_output(std::string_view bytes) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 65536 ? 65536 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace kavlion::platform
