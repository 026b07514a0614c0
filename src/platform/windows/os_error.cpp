/*
 * Turns Windows error codes and HRESULTs into readable text. system_message asks FormatMessageW
 * for the system's wording, converts it to UTF-8 and trims it. message_or_unknown falls back to an
 * "Unknown error" line with the code in hex when there is no message, and the public formatters
 * then append the code.
 */
#include <windows.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kavlion::platform {

namespace {

std::string message_or_unknown(std::uint32_t code) {
    std::string text = system_message(code);
    if (text.empty()) text = fmt::format("Unknown error 0x{:08X}", code);
    return text;
}

}  // namespace

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                        FORMAT_MESSAGE_IGNORE_INSERTS;
    // Language id 0 lets the system choose the language. With ALLOCATE_BUFFER the call stores a
    // pointer it allocated into buffer, which is why its address is cast here and LocalFree is
    // called below.
    const DWORD len = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer),
                                     0, nullptr);
    std::string text;
    if (len != 0 && buffer != nullptr) {
        const std::u16string_view wide(reinterpret_cast<const char16_t*>(buffer), len);
        text = core::utf16_to_utf8(wide).value_or(std::string());
    }
    if (buffer != nullptr) LocalFree(buffer);
    // System messages end with "\r\n" (and sometimes a blank or a full stop run-on).
    return std::string(core::trim_unicode(text));
}

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", message_or_unknown(static_cast<std::uint32_t>(code)),
                       code);
}

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string last_os_error_text() { return os_error_text(last_os_error()); }

std::string hresult_error_text(std::uint32_t hresult) {
    return fmt::format("{} (0x{:08X})", message_or_unknown(hresult), hresult);
}

}  // namespace kavlion::platform
