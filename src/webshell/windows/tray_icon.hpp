#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_chain.hpp"

namespace kavlion::webshell::windows {

struct TrayMenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayIconLook {
    std::span<const std::uint8_t> rgba;  // rows top down, alpha not premultiplied
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::function<void(std::string_view id)> on_choice;
    // The notification area may not be ready yet (Explorer still starting): the first add is
    // tried again a few times before it counts as failed.
    int add_attempts = 20;
    std::chrono::milliseconds add_pause{100};
};

// The icon in the notification area, owned by a hidden window whose messages the owner passes
// to handle(). A right click opens the menu; a restarted Explorer gets the icon again.
class TrayIcon {
  public:
    static constexpr UINT CALLBACK_MESSAGE = WM_APP + 0x41;

    static core::Result<std::unique_ptr<TrayIcon>> add(HWND owner, TrayIconLook look);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // The answer to one of the owner's messages when it was the tray's, else nullopt.
    std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam);

    // The menu a right click shows; the caller destroys it.
    HMENU build_menu() const;
    // Reports a chosen command of the menu (1 is its first item) to the choice handler.
    void choose(UINT command);

  private:
    TrayIcon(HWND owner, TrayIconLook look, HICON icon);
    bool notify(DWORD action);
    void show_menu();

    HWND owner_;
    TrayIconLook look_;
    HICON icon_;
    UINT taskbar_created_;
};

// A Windows icon of the RGBA image; nullptr when the system refuses one.
HICON icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace kavlion::webshell::windows
