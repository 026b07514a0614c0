#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_chain.hpp"

namespace kavlion::desktop {

// The few operations of a window shell that the tray and window handlers use. Each system's
// shell implements them (GTK on Linux); the handlers stay one source for both.

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct Menu {
    std::vector<MenuItem> items;
};

// An image as 8-bit RGBA rows, top to bottom.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
};

class Shell;
using MenuEventHandler = std::function<void(Shell&, const MenuEvent&)>;

struct TrayIcon {
    Icon icon;
    std::string tooltip;
    Menu menu;
    MenuEventHandler on_menu_event;
};

class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual std::string_view label() const = 0;
    virtual core::Result<void> show() = 0;
    virtual core::Result<void> set_focus() = 0;
    virtual core::Result<void> hide() = 0;
};

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Destroyed, Other };

// One event of a window. A close request can be refused by the handler while it runs.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    void refuse_close() { close_refused_ = true; }
    bool close_refused() const { return close_refused_; }

private:
    WindowEventKind kind_;
    bool close_refused_ = false;
};

using WindowEventHandler = std::function<void(ShellWindow&, WindowEvent&)>;

class Shell {
public:
    virtual ~Shell() = default;
    // Creates the tray icon; it belongs to the application until the process ends.
    virtual core::Result<void> build_tray(TrayIcon tray) = 0;
    // The window icon of the application context.
    virtual const Icon& default_window_icon() const = 0;
    virtual ShellWindow* window(std::string_view label) = 0;
    // Asks the event loop to end and the process to end with this code; false when the shell
    // cannot take the request (its loop is not running).
    virtual bool exit(int code) = 0;
};

}  // namespace kavlion::desktop
