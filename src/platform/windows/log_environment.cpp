/*
 * Reports whether NO_COLOR is set to a non-empty value, reading its size first and then its text.
 */
#include "platform/log_environment.hpp"

#include <windows.h>

#include <string>

#include "core/text.hpp"

namespace kavlion::platform {

bool no_color_requested() {
    const DWORD size = GetEnvironmentVariableW(L"NO_COLOR", nullptr, 0);
    if (size <= 1) return false;  // missing, or set to an empty value
    std::wstring value(size, L'\0');
    const DWORD len = GetEnvironmentVariableW(L"NO_COLOR", value.data(), size);
    if (len == 0 || len >= size) return false;
    const std::u16string_view wide(reinterpret_cast<const char16_t*>(value.data()), len);
    // A value that fails conversion from UTF-16 to UTF-8 counts as not requested.
    return core::utf16_to_utf8(wide).has_value();
}

}  // namespace kavlion::platform
