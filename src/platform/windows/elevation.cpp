/*
 * Runs a program with the shell's runas verb, so that Windows asks for elevation, waits for it to
 * end and returns its exit code. The program is the one named in the options or, when none is
 * named, this executable, whose path comes from GetModuleFileNameW. The argument string is
 * converted from UTF-8 to UTF-16 before the launch. Windows error codes are turned into text by
 * windows_error_text, which adds the matching HRESULT in hexadecimal.
 */
#include "platform/elevation.hpp"

#include <windows.h>

#include <shellapi.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kavlion::platform {

namespace {

// The record as the shell expects it on 64-bit Windows.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

// Maps a Win32 code as HRESULT_FROM_WIN32 does: a value that is zero or negative as a signed
// number passes unchanged, and any other keeps its low 16 bits under 0x8007; for example, 5
// becomes 0x80070005.
std::uint32_t hresult_from_win32(std::uint32_t code) {
    return static_cast<std::int32_t>(code) <= 0 ? code : (code & 0xFFFF) | 0x80070000u;
}

core::ErrorChain last_windows_error() {
    return core::ErrorChain(windows_error_text(GetLastError()));
}

// GetModuleFileNameW, growing the buffer while the answer may have been cut short.
core::Result<std::wstring> own_executable() {
    // The buffer starts at MAX_PATH characters. An answer that fills it may be cut short, so the
    // buffer doubles, and the call gives up once a full answer comes back from a buffer of 32768
    // characters or more.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return core::fail(last_os_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        if (buffer.size() >= 32768) return core::fail(os_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::wstring> wide(std::string_view text) {
    auto converted = core::utf8_to_utf16(text);
    // Text that is not valid UTF-8 yields nullopt, which the caller reports as
    // ERROR_NO_UNICODE_TRANSLATION.
    if (!converted) return std::nullopt;
    return std::wstring(converted->begin(), converted->end());
}

}  // namespace

std::string windows_error_text(std::uint32_t code) {
    const std::uint32_t hresult = hresult_from_win32(code);
    const std::string message = system_message(code);
    // Where the system has no message for the code, only the eight-digit HRESULT is shown.
    if (message.empty()) return fmt::format("0x{:08X}", hresult);
    return fmt::format("{} (0x{:08X})", message, hresult);
}

core::Result<std::uint32_t> run_program_elevated(std::string_view argument,
                                                 const ElevationOptions& options) {
    std::wstring program;
    if (options.program.empty()) {
        auto own = own_executable();
        if (!own) return std::unexpected(std::move(own.error()));
        program = std::move(*own);
    } else {
        program = options.program.wstring();
    }
    const auto parameters = wide(argument);
    if (!parameters) return core::fail(windows_error_text(ERROR_NO_UNICODE_TRANSLATION));

    // No folder: the elevated run does not start in the desktop's current folder.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS makes the shell return hProcess, which is needed to wait for the
    // program and read its exit code.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters->c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) return std::unexpected(last_windows_error());

    HANDLE process = info.hProcess;
    // ShellExecuteExW can succeed without returning a process handle, and then there is nothing to
    // wait on.
    if (process == nullptr || process == INVALID_HANDLE_VALUE) {
        return core::fail("ShellExecuteExW 未返回进程句柄");
    }
    // INFINITE makes this call block until the elevated program ends, however long that takes.
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        CloseHandle(process);
        return core::fail("等待管理员命令完成失败");
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process, &exit_code)) {
        // The error is taken before CloseHandle, which could overwrite the last error.
        auto error = last_windows_error();
        CloseHandle(process);
        return std::unexpected(std::move(error));
    }
    if (!CloseHandle(process)) return std::unexpected(last_windows_error());
    return std::uint32_t{exit_code};
}

}  // namespace kavlion::platform
