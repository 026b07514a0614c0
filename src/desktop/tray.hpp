#pragma once

#include "core/error_chain.hpp"
#include "desktop/shell.hpp"

namespace kavlion::desktop {

inline constexpr const char* TRAY_TOOLTIP = "Kavlion - 端口转发";

// The set-up hook: builds the tray menu ("显示窗口", "退出") and the tray icon.
core::Result<void> setup_tray(Shell& shell);

// "show" brings the window `main` back with the focus; "quit" ends the process with code 0.
void on_tray_menu_event(Shell& shell, const MenuEvent& event);

// Closing the window only hides it: the forwarding goes on behind the tray icon.
void on_window_event(ShellWindow& window, WindowEvent& event);

}  // namespace kavlion::desktop
