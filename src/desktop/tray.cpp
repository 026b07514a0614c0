#include "desktop/tray.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavlion::desktop {

core::Result<void> setup_tray(Shell& shell) {
    MenuItem show{.id = "show", .text = "显示窗口", .enabled = true, .accelerator = std::nullopt};
    MenuItem quit{.id = "quit", .text = "退出", .enabled = true, .accelerator = std::nullopt};
    Menu menu{.items = {std::move(show), std::move(quit)}};
    return shell.build_tray(TrayIcon{.icon = shell.default_window_icon(),
                                     .tooltip = TRAY_TOOLTIP,
                                     .menu = std::move(menu),
                                     .on_menu_event = on_tray_menu_event});
}

void on_tray_menu_event(Shell& shell, const MenuEvent& event) {
    if (event.id == "show") {
        if (ShellWindow* window = shell.window("main")) {
            // A window that cannot be shown keeps its state; nothing to tell anyone.
            (void)window->show();
            (void)window->set_focus();
        }
    } else if (event.id == "quit") {
        if (!shell.exit(0)) {
            // Nothing is saved or stopped first: the forwarding ends with the process.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
}

void on_window_event(ShellWindow& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::CloseRequested) {
        event.refuse_close();
        (void)window.hide();
    }
}

}  // namespace kavlion::desktop
