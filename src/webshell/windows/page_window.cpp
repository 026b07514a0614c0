/*
 * Opens the served page in a browser window. A command from a test variable comes first, then Edge
 * found through the App Paths registry key and started as a sized, centred app window with its own
 * profile, and last whatever ShellExecuteW opens for the address. Every Edge argument is quoted
 * one by one so CommandLineToArgvW splits them back unchanged, and the window is centred on the
 * primary work area.
 */
#include "webshell/windows/page_window.hpp"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process_paths.hpp"
#include "webshell/windows/wide_text.hpp"

namespace kavlion::webshell::windows {
namespace {

// A REG_EXPAND_SZ value comes expanded, as REG_SZ.
std::optional<std::wstring> registry_default(HKEY root, const wchar_t* key) {
    // The first call only asks for the size in bytes, terminator included; anything shorter than
    // one character holds nothing.
    DWORD size = 0;
    if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t)) {
        return std::nullopt;
    }
    // Sized in characters from the byte count the first call reported.
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Drops the terminator, which the size includes, and anything after it.
    value.resize(wcsnlen(value.c_str(), value.size()));
    // A value stored in quotes loses one surrounding pair, so it can be used as a path.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
        value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return std::nullopt;
    return value;
}

core::Result<void> start_process(std::wstring command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The browser may hand the page to a copy of itself that already runs; let that one take
    // the foreground, so the window comes forward.
    AllowSetForegroundWindow(ASFW_ANY);
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return core::fail("启动浏览器失败: " + platform::last_os_error_text());
    }
    // Both handles are closed at once: the browser is neither waited for nor tracked.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

RECT primary_work_area() {
    // Prefilled with the whole screen, which stays in place if SPI_GETWORKAREA does not fill it.
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return area;
}

}  // namespace

std::optional<std::filesystem::path> find_edge() {
    constexpr wchar_t key[] =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    // The user's key before the machine's; a registered path that no longer names a regular file
    // is skipped.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        if (auto value = registry_default(root, key)) {
            std::filesystem::path path(*value);
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec)) return path;
        }
    }
    return std::nullopt;
}

std::filesystem::path edge_profile_folder() {
    std::filesystem::path base;
    // An unset or empty LOCALAPPDATA falls back to the known-folder lookup; if that fails too,
    // base stays empty and the result is the relative path Kavlion\EdgeProfile.
    if (auto local = platform::environment_path("LOCALAPPDATA"); local && !local->empty()) {
        base = *local;
    } else {
        PWSTR known = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) {
            base = known;
        }
        // Freed whether or not the lookup succeeded; CoTaskMemFree accepts nullptr.
        CoTaskMemFree(known);
    }
    return base / L"Kavlion" / L"EdgeProfile";
}

std::wstring quote_argument(std::wstring_view argument) {
    // An empty argument, or one with blanks or quotes, needs quoting; any other passes through as
    // it is.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double before a quote, and the quote itself is escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');  // before the closing quote
    quoted.push_back(L'"');
    return quoted;
}

std::wstring edge_command_line(const std::filesystem::path& edge, const PageWindowPlace& look,
                               const std::filesystem::path& profile, const RECT& work_area) {
    // Example: a work area 0..1920 wide and a window 1200 wide give x = 360; a window wider than
    // the area is clamped to its left edge.
    const long x =
        work_area.left + std::max(0L, (work_area.right - work_area.left - look.width) / 2);
    const long y =
        work_area.top + std::max(0L, (work_area.bottom - work_area.top - look.height) / 2);
    // The browser path is quoted like any argument, so a path containing spaces stays one token.
    std::wstring line = quote_argument(edge.wstring());
    for (const std::wstring& argument : {
             L"--app=" + wide(look.url),
             L"--user-data-dir=" + profile.wstring(),
             L"--window-size=" + std::to_wstring(look.width) + L"," + std::to_wstring(look.height),
             L"--window-position=" + std::to_wstring(x) + L"," + std::to_wstring(y),
             std::wstring(L"--no-first-run"),
             std::wstring(L"--no-default-browser-check"),
         }) {
        line += L" " + quote_argument(argument);
    }
    return line;
}

core::Result<void> open_page_window(const PageWindowPlace& look) {
    // The test variable wins over everything; its value is used as a ready command line, unquoted,
    // with the quoted address appended.
    if (auto command = platform::environment_path(BROWSER_VARIABLE); command && !command->empty()) {
        return start_process(command->wstring() + L" " + quote_argument(wide(look.url)));
    }
    if (auto edge = find_edge()) {
        return start_process(
            edge_command_line(*edge, look, edge_profile_folder(), primary_work_area()));
    }
    // Last resort: the default handler for the address; ShellExecuteW reports failure as a value
    // of 32 or less.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(look.url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return core::fail("用默认浏览器打开页面失败: " + platform::last_os_error_text());
    }
    return {};
}

}  // namespace kavlion::webshell::windows
