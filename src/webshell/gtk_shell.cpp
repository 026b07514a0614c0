/*
 * Hosts the program's page in a GTK window with a WebKit view, serving assets through a custom URL
 * scheme and carrying page calls over a script-message bridge. create initialises GTK, builds the
 * window, view and bridge, and then runs the optional setup callback. run enters the GTK main
 * loop; exit stops it and records a code, and run then ends the process with that code. Page calls
 * go to parts_.invoke with a one-shot responder, whose answer is handed back to the main context
 * before it settles the page's promise.
 */
#include "webshell/gtk_shell.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <fmt/format.h>

#include "webshell/glib_log.hpp"

namespace kavlion::webshell {
namespace {

constexpr const char* SCHEME = "kavlion";
// Page and asset URIs must start with exactly this text to be served or navigated to; same_origin
// checks the prefix.
constexpr const char* ORIGIN = "kavlion://localhost/";
constexpr const char* HANDLER_NAME = "kavlion";

// Put in place before any page script: `window.kavlion.invoke` posts one message per call and
// settles with the command's result, or rejects with its error text.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const channel = window.webkit.messageHandlers.kavlion;
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    });
  };
  Object.defineProperty(window, 'kavlion', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace

// Wraps the one top-level widget. Once GTK has destroyed it, forget clears the pointer, and every
// later show, focus or hide fails with the gone error instead of touching the widget.
class GtkShellWindow final : public desktop::ShellWindow {
public:
    GtkShellWindow(std::string label, GtkWidget* widget) : label_(std::move(label)), widget_(widget) {}
    std::string_view label() const override { return label_; }
    core::Result<void> show() override {
        if (!widget_) return gone();
        gtk_widget_show(widget_);
        return {};
    }
    core::Result<void> set_focus() override {
        if (!widget_) return gone();
        gtk_window_present(GTK_WINDOW(widget_));
        return {};
    }
    core::Result<void> hide() override {
        if (!widget_) return gone();
        gtk_widget_hide(widget_);
        return {};
    }
    GtkWidget* widget() const { return widget_; }
    void forget() { widget_ = nullptr; }

private:
    static std::unexpected<core::ErrorChain> gone() { return core::fail("窗口已不存在"); }
    std::string label_;
    GtkWidget* widget_;
};

namespace {

// One pending page call. The responder may run on any thread; the answer is handed to the
// main thread, where the reply object lives.
struct PendingReply {
    // Holds its own references to the reply and the JS context; deliver_answer releases both.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

// A heap-allocated handoff from the responder to the main context, owned by deliver_answer once it
// runs.
struct Answer {
    PendingReply* pending;
    std::string text;
};

// Shapes the answer as an object with either an ok value or an error text, which the bridge script
// tells apart by looking for an own error key.
std::string answer_text(const desktop::InvokeAnswer& answer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (answer) {
        out["ok"] = *answer;
    } else {
        out["error"] = answer.error();
    }
    // A result with broken UTF-8 must not throw on the way to the page.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Sets the reply's value to the answer text, then drops every reference taken for it and frees
// both the PendingReply and the Answer. It returns G_SOURCE_REMOVE so that, as a main-context
// source, it runs once.
gboolean deliver_answer(gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    PendingReply* pending = answer->pending;
    JSCValue* value = jsc_value_new_string(pending->js, answer->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
    return G_SOURCE_REMOVE;
}

desktop::Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* js) {
    // Every copy of the responder shares this slot; exchanging it with null lets exactly one call
    // take the pending reply, so each reply is answered and released once.
    auto slot = std::make_shared<std::atomic<PendingReply*>>(
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))});
    return [slot](desktop::InvokeAnswer answer) {
        PendingReply* pending = slot->exchange(nullptr);
        if (!pending) return;  // a second answer has no promise left to settle
        auto* out = new Answer{pending, answer_text(answer)};
        // With the default context, g_main_context_invoke runs deliver_answer at once on the
        // thread that owns that context, and otherwise queues it there.
        g_main_context_invoke(nullptr, deliver_answer, out);
    };
}

// Answers a malformed call synchronously; it still takes its own references because deliver_answer
// releases them.
void reply_error_now(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(js))};
    deliver_answer(new Answer{pending, answer_text(std::unexpected(std::move(text)))});
}

GdkPixbuf* pixbuf_from(const desktop::Icon& icon) {
    // Rejects an empty image, or one whose byte count is not width × height × 4 (a 16×16 icon
    // needs exactly 1024 bytes), by returning null.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return nullptr;
    }
    // g_bytes_new copies the pixels and the pixbuf takes its own reference, so the local reference
    // is dropped once the pixbuf exists; rows are width × 4 bytes of 8-bit RGBA.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// WebKit starts its helper processes without closing what they inherit. The forwarder's
// sockets are close-on-exec from their creation; this covers whatever else is open by then
// without the mark (descriptors this process was started with, those of libraries), which a
// helper would otherwise hold for as long as it runs.
void keep_descriptors_from_children() {
    DIR* dir = opendir("/proc/self/fd");
    // Without /proc/self/fd, no descriptor is marked.
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not whole numbers (such as . and ..), standard input, output and
        // error, and the descriptor used by the listing itself.
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        // Only descriptors that lack close-on-exec are changed, and their other flags are kept by
        // or-ing the bit in.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
    closedir(dir);
}

bool same_origin(const char* uri) {
    return uri && std::string_view(uri).starts_with(ORIGIN);
}

}  // namespace

GtkShell::GtkShell(ShellParts parts, ShellConfig config)
    : parts_(std::move(parts)), config_(std::move(config)) {}

GtkShell::~GtkShell() {
    // The widget is forgotten before it is destroyed, so on_destroy, run by the destroy signal,
    // finds no widget and returns early; each other object is released only if it was created.
    if (window_ && window_->widget()) {
        GtkWidget* widget = window_->widget();
        window_->forget();
        gtk_widget_destroy(widget);
    }
    if (tray_menu_) gtk_widget_destroy(tray_menu_);
    if (indicator_) g_object_unref(indicator_);
    if (status_icon_) g_object_unref(status_icon_);
    if (content_manager_) g_object_unref(content_manager_);
    if (web_context_) g_object_unref(web_context_);
}

core::Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellParts parts, ShellConfig config) {
    // GLib messages are routed first so that GTK's own start-up messages reach the log;
    // gtk_init_check fails instead of exiting when no display opens.
    route_glib_log();
    if (!gtk_init_check(nullptr, nullptr)) {
        return core::fail("无法打开图形显示（DISPLAY 未设置或不可用）");
    }
    std::unique_ptr<GtkShell> shell(new GtkShell(std::move(parts), std::move(config)));
    // On a failure in build_window or setup, the error is returned and the unique_ptr destroys the
    // half-built shell.
    if (auto built = shell->build_window(); !built) return std::unexpected(built.error());
    if (shell->parts_.setup) {
        if (auto set_up = shell->parts_.setup(*shell); !set_up) {
            return std::unexpected(set_up.error());
        }
    }
    return shell;
}

// The URI scheme and user content manager must exist before the view is created with them, and the
// start page is loaded only after the view is in the window.
core::Result<void> GtkShell::build_window() {
    const context::WindowConfig& window_config = config_.window;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, window_config.title.c_str());
    gtk_window_set_default_size(window, window_config.width, window_config.height);
    GdkGeometry geometry{};
    geometry.min_width = window_config.min_width;
    geometry.min_height = window_config.min_height;
    // Only the minimum size is a hard hint; the default size is just where the window starts.
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (window_config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The window keeps its own reference to the icon, so the one from pixbuf_from is released; an
    // invalid icon leaves the window without one.
    if (GdkPixbuf* icon = pixbuf_from(config_.icon)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    window_ = std::make_unique<GtkShellWindow>(window_config.label, widget);
    // Both handlers take this shell as their data, so the shell must outlive the widget; the
    // destructor destroys the widget first.
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);

    // Marks descriptors just before the web context, and with it anything of WebKit, is created.
    keep_descriptors_from_children();
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, SCHEME, on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context_), SCHEME);

    content_manager_ = webkit_user_content_manager_new();
    // Injected into the top frame only, at document start, so window.kavlion exists before any
    // page script runs and subframes get no bridge.
    WebKitUserScript* bridge = webkit_user_script_new(
        BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, bridge);
    webkit_user_script_unref(bridge);
    // The detailed signal name limits the handler to messages posted to the kavlion handler, and
    // registering it with reply makes the page's postMessage return a promise.
    g_signal_connect(content_manager_, "script-message-with-reply-received::kavlion",
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_,
                                                                           HANDLER_NAME, nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content_manager_, nullptr));
    view_ = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(widget), view);

    std::string start = std::string(ORIGIN) + window_config.url;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(widget);
    return {};
}

// Serves an asset only when the URI is same-origin, a path is given and an asset source is set.
// Anything else, or a path the source does not find, gets an empty 404 as text/plain. Every
// response carries the configured Content-Security-Policy.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<context::DecodedAsset> asset;
    if (same_origin(uri) && path && self->config_.assets) asset = self->config_.assets(path);

    std::string content = asset ? std::move(asset->bytes) : std::string();
    GBytes* bytes = g_bytes_new(content.data(), content.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
    if (asset) {
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        std::string type(asset->mime_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->config_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The references taken here are released once the request has been finished with the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A non-string value, invalid JSON, or a missing or non-string command is answered at once with an
// error, and args defaults to an empty object. Returning TRUE tells WebKit the reply is handled,
// now or later through the responder.
gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    JSCContext* js = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
        reply_error_now(reply, js, "无效的调用");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // Parsing with exceptions off turns bad text into a discarded value, which is_object rejects
    // instead of throwing through GTK.
    nlohmann::ordered_json message = nlohmann::ordered_json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        reply_error_now(reply, js, "无效的调用");
        return TRUE;
    }
    const std::string command = message["command"].get<std::string>();
    const nlohmann::ordered_json args =
        message.contains("args") ? message["args"] : nlohmann::ordered_json::object();
    desktop::Responder respond = responder_for(reply, js);
    // Without an invoke callback, the call is still answered through the responder, so the page's
    // promise is rejected with the command's name.
    if (!self->parts_.invoke) {
        respond(std::unexpected("命令不可用: " + command));
        return TRUE;
    }
    self->parts_.invoke(command, args, std::move(respond));
    return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
    // Only navigation and new-window decisions are judged; others keep WebKit's default. New
    // windows are refused every time, and a navigation goes through only to a same-origin URI.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    // The bridge is only for our own page: nothing else is ever loaded into the view.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        !same_origin(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkShell::window_event(desktop::WindowEvent& event) {
    if (!window_) return;
    // Each set handler gets the same event in turn, so a later one sees what earlier ones did to
    // it, such as a refused close.
    for (auto& handler : parts_.window_event_handlers) {
        if (handler) handler(*window_, event);
    }
}

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    desktop::WindowEvent event(desktop::WindowEventKind::CloseRequested);
    self->window_event(event);
    // Returning TRUE stops GTK's default handling, so a refused close keeps the window open.
    return event.close_refused() ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // Skipped once the widget has been forgotten, as in the destructor, so Destroyed is sent at
    // most once.
    if (!self->window_ || !self->window_->widget()) return;
    desktop::WindowEvent event(desktop::WindowEventKind::Destroyed);
    self->window_event(event);
    // After this, window() and gtk_window() return null, and the window's own methods fail with
    // the gone error.
    self->window_->forget();
    self->view_ = nullptr;
}

desktop::ShellWindow* GtkShell::window(std::string_view label) {
    if (window_ && window_->widget() && window_->label() == label) return window_.get();
    return nullptr;
}

GtkWindow* GtkShell::gtk_window() const {
    return window_ && window_->widget() ? GTK_WINDOW(window_->widget()) : nullptr;
}

bool GtkShell::exit(int code) {
    // Without a running main loop, exit_code_ stays unset and false is returned.
    if (gtk_main_level() == 0) return false;
    exit_code_ = code;
    gtk_main_quit();
    return true;
}

core::Result<void> GtkShell::build_tray(desktop::TrayIcon tray) {
    // A shell holds at most one tray icon, in either form.
    if (indicator_ || status_icon_) return core::fail("托盘图标已存在");
    GdkPixbuf* pixbuf = pixbuf_from(tray.icon);
    if (!pixbuf) return core::fail("托盘图标的图像无效");
    // The indicator takes its icon from a file: the image is written there as PNG.
    const char* base = g_get_user_runtime_dir();
    std::filesystem::path folder = std::filesystem::path(base) / "kavlion";
    std::error_code ec;
    // A failure to create the folder is ignored here; it surfaces when the file is written.
    std::filesystem::create_directories(folder, ec);
    std::filesystem::path file = folder / "kavlion-tray.png";
    GError* error = nullptr;
    gchar* png = nullptr;
    gsize png_size = 0;
    // The PNG is encoded into memory and then written. error is set by whichever step fails, and
    // the message falls back to ? when neither set it.
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr) &&
                 g_file_set_contents(file.c_str(), png, static_cast<gssize>(png_size), &error);
    g_free(png);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = fmt::format("写入托盘图标 {} 失败: {}", file.string(),
                                       error ? error->message : "?");
        if (error) g_error_free(error);
        return core::fail(std::move(text));
    }

    GtkWidget* menu = gtk_menu_new();
    for (const desktop::MenuItem& item : tray.menu.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        // Each item carries its id as object data, freed with the widget, so one handler tells the
        // items apart; tray_items_ maps the same ids for choose_tray_item.
        g_object_set_data_full(G_OBJECT(widget), "kavlion-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        tray_items_.emplace(item.id, widget);
    }
    gtk_widget_show_all(menu);
    // Sinking the floating menu gives the shell its own reference, whichever tray form uses it;
    // the destructor destroys it.
    tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    on_menu_event_ = std::move(tray.on_menu_event);

    // The connection only tests for a session bus and is released at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (bus) {
        g_object_unref(bus);
        // Without a status-notifier host the indicator falls back to a status icon itself.
        // The icon is named by its full path: the indicator's own icon-theme folder crashes
        // its status-icon fallback.
        indicator_ = app_indicator_new("kavlion", file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, tray.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    } else {
        // The indicator crashes without a session bus; the status icon it would fall back to
        // needs none.
        GdkPixbuf* image = pixbuf_from(tray.icon);
        status_icon_ = gtk_status_icon_new_from_pixbuf(image);
        g_object_unref(image);
        gtk_status_icon_set_tooltip_text(status_icon_, tray.tooltip.c_str());
        gtk_status_icon_set_title(status_icon_, tray.tooltip.c_str());
        g_signal_connect(status_icon_, "activate", G_CALLBACK(on_status_icon_activate), this);
        g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_status_icon_popup), this);
        gtk_status_icon_set_visible(status_icon_, TRUE);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
}

void GtkShell::on_status_icon_activate(GtkStatusIcon*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // Activation and a popup request both show the same menu at the pointer.
    gtk_menu_popup_at_pointer(GTK_MENU(self->tray_menu_), nullptr);
}

void GtkShell::on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    gtk_menu_popup_at_pointer(GTK_MENU(self->tray_menu_), nullptr);
}

void GtkShell::on_menu_item(GtkMenuItem* item, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavlion-id"));
    // Does nothing when no menu callback is set or the item carries no id.
    if (self->on_menu_event_ && id) self->on_menu_event_(*self, desktop::MenuEvent{id});
}

// Activates an item by id as if it were clicked, which runs on_menu_item; an unknown id gives
// false.
bool GtkShell::choose_tray_item(std::string_view id) {
    auto found = tray_items_.find(id);
    if (found == tray_items_.end()) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
    return true;
}

core::ErrorChain GtkShell::run() {
    gtk_main();
    // Only a loop that ended without exit returns, as an error; after exit, the process ends here
    // and the shell's destructor does not run.
    if (exit_code_) {
        // A normal quit: the process ends here, with everything it runs. The tray host's
        // call that chose "退出" is answered first: the answer may still wait in the
        // session bus connection's queue, and a host whose call goes unanswered reports
        // an error.
        if (indicator_) {
            if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
                g_object_unref(bus);
            }
        }
        // _Exit skips stdio flushing, so every open output stream is flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(*exit_code_);
    }
    return core::ErrorChain("窗口事件循环意外结束");
}

core::ErrorChain run_shell(ShellParts parts, ShellConfig config) {
    // A shell that cannot be built has dropped the state with itself.
    auto shell = GtkShell::create(std::move(parts), std::move(config));
    if (!shell) return shell.error();
    core::ErrorChain error = (*shell)->run();
    shell->reset();
    return error;
}

}  // namespace kavlion::webshell
