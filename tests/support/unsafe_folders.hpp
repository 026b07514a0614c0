#pragma once

// What another user could leave where the service keeps its files: symbolic links, and folders
// that everyone may write. Under Wine, whose link calls make nothing, a link is one of the Linux
// file system, made by the system's ln through Wine's way of starting Linux programs: Wine shows
// a linked folder as a reparse point and a linked file as a plain file.

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#else
#include <sys/stat.h>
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

// Runs a program of the Linux system, such as L"ln", with its arguments quoted; then waits until
// `link` exists (or is gone, when `gone`): Wine's handle of a Linux process does not wait for its
// end. Bounded.
inline bool run_linux(const wchar_t* program, const std::wstring& arguments,
                      const std::filesystem::path& link, bool gone) {
    std::wstring command = std::wstring(program) + L" " + arguments;
    const std::wstring path = std::wstring(L"Z:\\bin\\") + program;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < 200; ++i) {
        if ((GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) == gone) return true;
        Sleep(25);
    }
    return false;
}

// Through the parent, which is no link: Wine would give a link's target for the link itself.
inline std::wstring quoted_unix_path(const std::filesystem::path& path) {
    const std::wstring unix_name = std::filesystem::path(unix_path(path.parent_path())).wstring() +
                                   L"/" + path.filename().wstring();
    return L"\"" + unix_name + L"\"";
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
        if (detail::unix_path(link.parent_path()).empty()) return false;
        return detail::run_linux(
            L"ln",
            L"-s " + detail::quoted_unix_path(target) + L" " + detail::quoted_unix_path(link), link,
            false);
    }
    return true;
#else
    return !ec;
#endif
}

// Removes a link made by make_link, never what it points to.
inline void remove_link(const std::filesystem::path& link) {
#ifdef _WIN32
    // Wine removes what a linked folder points to, given the link's name.
    if (!detail::unix_path(link.parent_path()).empty()) {
        detail::run_linux(L"rm", detail::quoted_unix_path(link), link, true);
        return;
    }
#endif
    std::error_code ec;
    std::filesystem::remove(link, ec);
}

// Lets everyone change the folder: full control for Everyone on Windows (which Wine turns into
// the Linux mode), mode 0777 on Linux. False when the system would not.
inline bool open_to_everyone(const std::filesystem::path& folder) {
#ifdef _WIN32
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    PACL list = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
    const DWORD code =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, list, nullptr);
    LocalFree(descriptor);
    return code == ERROR_SUCCESS;
#else
    return ::chmod(folder.c_str(), 0777) == 0;
#endif
}

}  // namespace kavlion::test
