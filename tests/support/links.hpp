#pragma once

// Symbolic links made by the tests that check that the program does not follow them. Under Wine,
// whose link calls make nothing, the link is a link of the Linux file system, made by the
// system's ln through Wine's way of starting Linux programs: Wine shows a linked folder as a
// reparse point and a linked file as a plain file.

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace kavlion::test {

#ifdef _WIN32
namespace detail {

// The Linux path of a Windows path, through Wine's own export; empty outside Wine.
inline std::string unix_path(const std::filesystem::path& path) {
    using Convert = char*(__cdecl*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return {};
    char* text = convert(path.c_str());
    if (text == nullptr) return {};
    std::string result(text);
    HeapFree(GetProcessHeap(), 0, text);
    return result;
}

inline bool run_ln(const std::filesystem::path& target, const std::filesystem::path& link) {
    const std::string from = unix_path(target), to = unix_path(link);
    if (from.empty() || to.empty()) return false;
    std::wstring command = L"ln -s \"" + std::filesystem::path(from).wstring() + L"\" \"" +
                           std::filesystem::path(to).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(link, ec)) ||
           std::filesystem::exists(link, ec);
}

}  // namespace detail
#endif

// Makes `link` a symbolic link to `target` (a file or a folder); false when the system would not.
inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec)) {
        std::filesystem::create_directory_symlink(target, link, ec);
    } else {
        std::filesystem::create_symlink(target, link, ec);
    }
#ifdef _WIN32
    if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return detail::run_ln(target, link);
    }
    return true;
#else
    return !ec;
#endif
}

}  // namespace kavlion::test
