#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"
#include "desktop/shell.hpp"
#include "webshell/page_server.hpp"
#include "webshell/shell_config.hpp"
#include "webshell/windows/message_window.hpp"
#include "webshell/windows/tray_icon.hpp"

namespace kavlion::webshell {

class BrowserPageWindow;

// The Windows window shell: the page served on loopback and shown by the browser (an Edge
// app window), the tray icon on a hidden window of our own, and the message loop that runs
// the page's commands. Lives on the thread that creates it, the main thread.
class WinShell final : public desktop::Shell {
  public:
    // Starts the page server, calls the set-up hook, then opens the page window.
    static core::Result<std::unique_ptr<WinShell>> create(ShellParts parts, ShellConfig config);
    ~WinShell() override;

    WinShell(const WinShell&) = delete;
    WinShell& operator=(const WinShell&) = delete;

    // Runs the message loop. An exit request ends the process with its code; the call returns
    // only when the loop ended otherwise.
    core::ErrorChain run();
    // The loop alone, for tests: returns the exit code asked for, nullopt when it ended
    // otherwise.
    std::optional<int> run_loop();

    core::Result<void> build_tray(desktop::TrayIcon tray) override;
    const desktop::Icon& default_window_icon() const override { return config_.icon; }
    desktop::ShellWindow* window(std::string_view label) override;
    bool exit(int code) override;

    std::string page_url() const { return server_->page_url(); }
    // For tests: a tray item chosen as a user would.
    bool choose_tray_item(std::string_view id);
    HWND message_window() const { return window_->handle(); }

  private:
    WinShell(ShellParts parts, ShellConfig config);

    ShellParts parts_;
    ShellConfig config_;
    std::unique_ptr<windows::MessageWindow> window_;
    std::unique_ptr<PageServer> server_;
    std::unique_ptr<BrowserPageWindow> page_;
    std::unique_ptr<windows::TrayIcon> tray_;
    desktop::MenuEventHandler on_menu_event_;
    std::vector<std::string> tray_ids_;
    bool loop_running_ = false;
    std::optional<int> exit_code_;
};

// Builds the shell and runs it; returns only with the shell's error, after the shared state
// has been dropped.
core::ErrorChain run_shell(ShellParts parts, ShellConfig config);

// The files the page server answers with: the three pages of the asset table, decompressed.
core::Result<PageContent> page_content(const ShellConfig& config);

}  // namespace kavlion::webshell
