/*
 * Runs the desktop shell on Windows with a browser as its window. create builds, in order, a
 * hidden message window, a local page server whose command calls are posted to that window's
 * thread, and a handle for the page's browser window; it then runs the application's setup hook
 * and tries to show the page. run spins the message loop. When exit has recorded a code, the
 * process flushes its output and ends without unwinding. Tray icon and menu events arrive through
 * the same hidden window.
 */
#include "webshell/windows/win_shell.hpp"

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "webshell/windows/page_window.hpp"
#include "webshell/windows/wide_text.hpp"

namespace kavlion::webshell {
namespace {

constexpr std::string_view LOG_TARGET = "kavlion::webshell";
// Each of these must be among the assets, or create fails before the server starts.
constexpr std::string_view PAGE_KEYS[] = {"/index.html", "/app.js", "/styles.css"};

// The class of Chromium's top-level windows, Edge's app windows among them.
constexpr wchar_t BROWSER_WINDOW_CLASS[] = L"Chrome_WidgetWin_1";

}  // namespace

// The window `main` as far as a browser window can be one: showing it brings an open page
// window forward or opens a new one. The browser owns that window, so it cannot be hidden
// from here, and its close is the browser's: closing it is the hidden state.
class BrowserPageWindow final : public desktop::ShellWindow {
  public:
    // The title is kept in UTF-16 because find_open compares it with the browser windows' text.
    BrowserPageWindow(std::string label, std::string title, windows::PageWindowPlace look)
        : label_(std::move(label)), title_(windows::wide(title)), look_(std::move(look)) {}

    std::string_view label() const override { return label_; }

    core::Result<void> show() override {
        // Found by class and title alone, so any browser window with the same title is taken for
        // the page.
        if (HWND open = find_open()) {
            ShowWindow(open, SW_SHOW);  // a minimized window stays minimized
            return {};
        }
        return windows::open_page_window(look_);
    }

    core::Result<void> set_focus() override {
        HWND open = find_open();
        // A window just started takes the focus itself (we let it take the foreground).
        if (open == nullptr) return {};
        if (!SetForegroundWindow(open)) return core::fail("浏览器窗口未能获得焦点");
        return {};
    }

    core::Result<void> hide() override { return core::fail("浏览器窗口不能由程序隐藏"); }

  private:
    // A visible browser window whose title is the page's.
    HWND find_open() const {
        // Handed to the callback through LPARAM; found stays null when no window matches.
        struct Search {
            const std::wstring* title;
            HWND found = nullptr;
        } search{&title_};
        EnumWindows(
            [](HWND hwnd, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                // A longer class name is cut to 63 characters and then cannot match.
                wchar_t name[64] = {};
                if (!IsWindowVisible(hwnd) || GetClassNameW(hwnd, name, 64) == 0 ||
                    std::wstring_view(name) != BROWSER_WINDOW_CLASS) {
                    return TRUE;
                }
                const int length = GetWindowTextLengthW(hwnd);
                // Lengths are compared first, so titles that cannot match are never read.
                if (length != static_cast<int>(s->title->size())) return TRUE;
                std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
                GetWindowTextW(hwnd, text.data(), length + 1);
                text.resize(static_cast<std::size_t>(length));
                if (text != *s->title) return TRUE;
                s->found = hwnd;
                // Returning FALSE stops the enumeration at the first match.
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    std::string label_;
    std::wstring title_;
    windows::PageWindowPlace look_;
};

// Copies the three page files out of the asset source; a missing source or any missing key fails
// the whole call, naming the key.
core::Result<PageContent> page_content(const ShellConfig& config) {
    PageContent content;
    content.policy = config.content_security_policy;
    for (std::string_view key : PAGE_KEYS) {
        auto asset = config.assets ? config.assets(key) : std::nullopt;
        if (!asset) return core::fail("页面资源 " + std::string(key) + " 缺失");
        content.assets.emplace(std::string(key),
                               PageAsset{.content_type = std::string(asset->mime_type),
                                         .body = std::move(asset->bytes)});
    }
    return content;
}

WinShell::WinShell(ShellParts parts, ShellConfig config)
    : parts_(std::move(parts)), config_(std::move(config)) {}

WinShell::~WinShell() = default;

core::Result<std::unique_ptr<WinShell>> WinShell::create(ShellParts parts, ShellConfig config) {
    std::unique_ptr<WinShell> shell(new WinShell(std::move(parts), std::move(config)));
    // The handlers below capture this raw pointer, since the unique_ptr itself is moved out at the
    // end.
    WinShell* self = shell.get();
    auto window = windows::MessageWindow::create(
        [self](UINT message, WPARAM wparam, LPARAM lparam) -> std::optional<LRESULT> {
            // There is no tray until build_tray runs; until then every message goes to the default
            // handling.
            if (self->tray_) return self->tray_->handle(message, wparam, lparam);
            return std::nullopt;
        });
    if (!window) return std::unexpected(std::move(window.error()));
    shell->window_ = std::move(*window);

    // The page files are gathered before the server starts, so a missing asset stops startup
    // before any port is opened.
    auto content = page_content(shell->config_);
    if (!content) return std::unexpected(std::move(content.error()));
    auto server = PageServer::start(
        std::move(*content),
        [self](std::string_view command, const nlohmann::ordered_json& args,
               desktop::Responder respond) {
            // Without an invoke handler each call is answered with an error, so the responder is
            // still called once.
            if (!self->parts_.invoke) {
                respond(std::unexpected("命令不可用: " + std::string(command)));
                return;
            }
            self->parts_.invoke(command, args, std::move(respond));
        },
        [window = shell->window_.get()](std::function<void()> task) {
            return window->post(std::move(task));
        });
    if (!server) return std::unexpected(std::move(server.error()));
    shell->server_ = std::move(*server);

    const context::WindowConfig& look = shell->config_.window;
    // The address comes from the running server, so the page window can only be made after it
    // starts.
    shell->page_ = std::make_unique<BrowserPageWindow>(
        look.label, look.title,
        windows::PageWindowPlace{
            .url = shell->server_->page_url(), .width = look.width, .height = look.height});

    // Setup runs with the window, server and page in place, so it may build the tray or look up
    // the page window.
    if (shell->parts_.setup) {
        if (auto set_up = shell->parts_.setup(*shell); !set_up) {
            return std::unexpected(std::move(set_up.error()));
        }
    }
    // The window is shown at start. Should the browser not start, the tray still offers it.
    if (auto shown = shell->page_->show(); !shown) {
        log::warn(LOG_TARGET, "打开窗口失败: {}", shown.error().full());
    }
    return shell;
}

core::Result<void> WinShell::build_tray(desktop::TrayIcon tray) {
    // Only one tray per shell.
    if (tray_) return core::fail("托盘图标已存在");
    windows::TrayIconLook look{
        .rgba = tray.icon.rgba,
        .width = tray.icon.width,
        .height = tray.icon.height,
        .tooltip = std::move(tray.tooltip),
        .menu = {},
        .on_choice =
            [this](std::string_view id) {
                // on_menu_event_ is read when a choice is made, so the handler stored after the
                // icon was added is the one called.
                if (on_menu_event_) on_menu_event_(*this, desktop::MenuEvent{std::string(id)});
            },
    };
    // The ids are kept apart because look is moved into the tray; choose_tray_item maps an id back
    // to its position from 1.
    std::vector<std::string> ids;
    for (desktop::MenuItem& item : tray.menu.items) {
        ids.push_back(item.id);
        look.menu.push_back(
            {.id = std::move(item.id), .text = std::move(item.text), .enabled = item.enabled});
    }
    // The image is only read while the icon is made.
    auto added = windows::TrayIcon::add(window_->handle(), std::move(look));
    if (!added) return std::unexpected(std::move(added.error()));
    tray_ = std::move(*added);
    tray_ids_ = std::move(ids);
    // Stored only after the icon was added, so a failed build changes none of the shell's tray
    // state.
    on_menu_event_ = std::move(tray.on_menu_event);
    return {};
}

desktop::ShellWindow* WinShell::window(std::string_view label) {
    if (page_ && page_->label() == label) return page_.get();
    return nullptr;
}

bool WinShell::exit(int code) {
    // Outside the loop no quit can be posted, so exit refuses and returns false.
    if (!loop_running_) return false;
    exit_code_ = code;
    // PostQuitMessage posts to the calling thread's queue, so this ends the loop only when called
    // on the loop's thread.
    PostQuitMessage(code);
    return true;
}

bool WinShell::choose_tray_item(std::string_view id) {
    for (std::size_t i = 0; i < tray_ids_.size(); ++i) {
        if (tray_ids_[i] == id) {
            tray_->choose(static_cast<UINT>(i + 1));
            return true;
        }
    }
    return false;
}

std::optional<int> WinShell::run_loop() {
    loop_running_ = true;
    // The loop's own return value is ignored; only a code recorded by exit makes run end the
    // process.
    windows::run_message_loop();
    loop_running_ = false;
    return exit_code_;
}

core::ErrorChain WinShell::run() {
    // Without a recorded code the loop ended some other way, which is reported as an error.
    if (const auto code = run_loop()) {
        // The icon goes now; a process that just ends would leave it until the mouse passes.
        tray_.reset();
        std::fflush(nullptr);
        // std::_Exit runs no destructors or atexit handlers, which is why the tray and the stdio
        // buffers are dealt with first.
        std::_Exit(*code);
    }
    return core::ErrorChain("窗口事件循环意外结束");
}

core::ErrorChain run_shell(ShellParts parts, ShellConfig config) {
    auto shell = WinShell::create(std::move(parts), std::move(config));
    // A failed create gives back its error; the half-built shell is already gone.
    if (!shell) return shell.error();
    core::ErrorChain error = (*shell)->run();
    // The shell, and with it the state it owns, is dropped before the error goes back to the
    // caller.
    shell->reset();
    return error;
}

}  // namespace kavlion::webshell
