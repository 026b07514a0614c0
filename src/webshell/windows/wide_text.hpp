#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kavlion::webshell::windows {

// UTF-16 for the Windows calls; our texts are valid UTF-8, anything else becomes empty.
inline std::wstring wide(std::string_view text) {
    const auto converted = core::utf8_to_utf16(text);
    if (!converted) return {};
    return std::wstring(converted->begin(), converted->end());
}

}  // namespace kavlion::webshell::windows
