/*
 * Converts a native UTF-16 path to UTF-8 in two passes: the first pass measures the output size,
 * and the second writes into a string of exactly that size.
 */
#include "platform/path_text.hpp"

#include <windows.h>

namespace kavlion::platform {

std::string path_text(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    // Without WC_ERR_INVALID_CHARS, unpaired surrogates become U+FFFD instead of failing.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

}  // namespace kavlion::platform
