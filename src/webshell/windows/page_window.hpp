#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"

namespace kavlion::webshell::windows {

// The variable that names a browser command for tests: it is started with the page address as
// its last argument in place of Edge, which tells a test the address. Nothing else changes.
inline constexpr std::string_view BROWSER_VARIABLE = "KAVLION_BROWSER";

struct PageWindowPlace {
    std::string url;
    int width = 0;
    int height = 0;
};

// Shows the page in a window of its own: an Edge app window when Edge is installed, else a
// window of the default browser. Edge brings an app window that shows the page forward, or
// opens a new one.
core::Result<void> open_page_window(const PageWindowPlace& look);

// msedge.exe as the App Paths registry key names it (the user's key first, then the
// machine's); nullopt when Edge is not installed.
std::optional<std::filesystem::path> find_edge();

// Edge's own profile folder for our window: %LOCALAPPDATA%\Kavlion\EdgeProfile.
std::filesystem::path edge_profile_folder();

// The command line that starts Edge with the page as an app window of the given size, centred
// on the work area, with our profile folder and without first-run pages.
std::wstring edge_command_line(const std::filesystem::path& edge, const PageWindowPlace& look,
                               const std::filesystem::path& profile, const RECT& work_area);

// One argument quoted the way CommandLineToArgvW splits it again.
std::wstring quote_argument(std::wstring_view argument);

}  // namespace kavlion::webshell::windows
