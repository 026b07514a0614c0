#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/error_chain.hpp"
#include "desktop/shell.hpp"
#include "webshell/shell_config.hpp"

typedef struct _AppIndicator AppIndicator;

namespace kavlion::webshell {

class GtkShellWindow;

// The Linux window shell: one GTK window holding a WebKit view of the embedded page, the
// command bridge, and the tray icon. Lives on the GTK main thread.
class GtkShell final : public desktop::Shell {
public:
    // Opens the display, builds the window and its page, then calls the set-up hook.
    static core::Result<std::unique_ptr<GtkShell>> create(ShellParts parts, ShellConfig config);
    ~GtkShell() override;

    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the event loop. An exit request ends the process with its code; the call returns
    // only when the loop ended otherwise.
    core::ErrorChain run();

    core::Result<void> build_tray(desktop::TrayIcon tray) override;
    const desktop::Icon& default_window_icon() const override { return config_.icon; }
    desktop::ShellWindow* window(std::string_view label) override;
    bool exit(int code) override;

    // For tests: the widgets, the exit code asked for, and a tray item chosen as a user would.
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const { return view_; }
    std::optional<int> requested_exit() const { return exit_code_; }
    bool choose_tray_item(std::string_view id);
    AppIndicator* indicator() const { return indicator_; }
    GtkStatusIcon* status_icon() const { return status_icon_; }

    // Drops the shared state (its teardown runs now).
    void release_state() { parts_.state.reset(); }

private:
    GtkShell(ShellParts parts, ShellConfig config);
    core::Result<void> build_window();

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_menu_item(GtkMenuItem* item, gpointer self);
    static void on_status_icon_activate(GtkStatusIcon* icon, gpointer self);
    static void on_status_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);

    void window_event(desktop::WindowEvent& event);

    ShellParts parts_;
    ShellConfig config_;
    std::unique_ptr<GtkShellWindow> window_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    WebKitWebView* view_ = nullptr;  // owned by the window
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;  // only where no session bus is reachable
    GtkWidget* tray_menu_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> tray_items_;
    desktop::MenuEventHandler on_menu_event_;
    std::optional<int> exit_code_;
};

// Builds the shell and runs it; returns only with the shell's error, after the shared state
// has been dropped.
core::ErrorChain run_shell(ShellParts parts, ShellConfig config);

}  // namespace kavlion::webshell
