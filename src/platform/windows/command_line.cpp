#include "platform/command_line.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string_view>

#include "core/text.hpp"

namespace kavlion::platform {

namespace {

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD: an argument is text the
// program compares, never a name it hands back to the system.
std::string to_utf8_lossy(std::wstring_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            core::append_utf8(out, 0xFFFD);
        } else {
            core::append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> command_line_arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(to_utf8_lossy(wide[i]));
    LocalFree(wide);
    return arguments;
}

}  // namespace kavlion::platform
