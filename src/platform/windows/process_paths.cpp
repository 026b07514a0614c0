#include "platform/process_paths.hpp"

#include <windows.h>

#include <string>

#include "core/text.hpp"

namespace kavlion::platform {

namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A result that fills the buffer may have been cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<fs::path> current_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(n);  // n is the size needed, terminator included
    }
}

std::optional<fs::path> environment_path(std::string_view name) {
    const auto wide_name = core::utf8_to_utf16(name);
    if (!wide_name) return std::nullopt;
    const std::wstring key(wide_name->begin(), wide_name->end());
    std::wstring buffer(256, L'\0');
    while (true) {
        // 0 is both "not set" and the length of an empty value; the last error tells them apart.
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0 && GetLastError() != ERROR_SUCCESS) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(n);  // n is the size needed, terminator included
    }
}

fs::path default_program_data_dir() {
    return L"C:\\ProgramData";
}

}  // namespace kavlion::platform
