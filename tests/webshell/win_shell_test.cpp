// windows.h comes before the other system headers, which need its definitions.
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "desktop/tray.hpp"
#include "http_client.hpp"
#include "webshell/shell_config.hpp"
#include "webshell/windows/message_window.hpp"
#include "webshell/windows/page_window.hpp"
#include "webshell/windows/tray_icon.hpp"
#include "webshell/windows/win_shell.hpp"

namespace kavlion::webshell::windows {
namespace {

namespace fs = std::filesystem;

// Directory of the running test executable, so helper files placed beside it can be found
// regardless of the current directory.
fs::path here() {
    wchar_t buffer[MAX_PATH];
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(buffer).parent_path();
}

// Splits with the shell's own CommandLineToArgvW, the same rules a started program uses, so
// element 0 is the program and the rest are its arguments; the returned block is one allocation
// that LocalFree releases after the strings are copied out.
std::vector<std::wstring> split_command_line(const std::wstring& line) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out(args, args + count);
    LocalFree(args);
    return out;
}

// Runs the calling thread's messages until the condition holds; bounded in time.
template <typename Condition>
bool pump_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The deadline is fixed once; the condition is checked before each round, so an already-true
    // condition returns true without pumping, and a timeout returns false.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        MSG msg;
        // A null window handle takes every message queued for this thread, so windows and posted
        // tasks owned by this thread get dispatched here.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each case is quoted, joined into one line and split again; the cases cover an empty argument,
// embedded quotes, trailing backslashes that would otherwise escape the closing quote, and
// non-ASCII text.
TEST(PageWindow, QuotedArgumentsSplitBackUnchanged) {
    const std::wstring cases[] = {L"plain",           L"",          L"with space",
                                  L"say \"hi\"",      L"C:\\a b\\", L"\\\\server\\share\\",
                                  L"tail\\\\\"quote", L"中文 路径"};
    std::wstring line = L"prog.exe";
    for (const auto& c : cases) line += L" " + quote_argument(c);
    const auto args = split_command_line(line);
    // One more than the cases because element 0 is prog.exe.
    ASSERT_EQ(args.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(args[i + 1], cases[i]);
}

// Position is the work area's origin plus half the spare room: x = 0 + (1920 - 1180) / 2 = 370, y
// = 40 + ((1080 - 40) - 720) / 2 = 40 + 160 = 200.
TEST(PageWindow, EdgeStartsAnAppWindowCentredOnTheWorkArea) {
    const PageWindowPlace look{
        .url = "http://127.0.0.1:4711/abc/index.html", .width = 1180, .height = 720};
    const RECT work_area{0, 40, 1920, 1080};  // a taskbar across the top
    const auto args = split_command_line(
        edge_command_line(L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                          look, L"C:\\Users\\me\\AppData\\Local\\Kavlion\\EdgeProfile", work_area));
    const std::vector<std::wstring> expected = {
        L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        L"--app=http://127.0.0.1:4711/abc/index.html",
        L"--user-data-dir=C:\\Users\\me\\AppData\\Local\\Kavlion\\EdgeProfile",
        L"--window-size=1180,720",
        L"--window-position=370,200",
        L"--no-first-run",
        L"--no-default-browser-check",
    };
    EXPECT_EQ(args, expected);

    // A work area smaller than the window puts it at the area's corner.
    const auto small =
        split_command_line(edge_command_line(L"msedge.exe", look, L"p", RECT{10, 20, 800, 600}));
    // The area is 790 by 580, smaller than 1180 by 720, so the window goes to the area's left and
    // top, 10,20; index 4 is the position argument after the program, app, profile and size.
    EXPECT_EQ(small.at(4), L"--window-position=10,20");
}

TEST(PageWindow, ProfileFolderLivesUnderLocalAppData) {
    // Changes only this process's environment, which edge_profile_folder reads to build the
    // profile path.
    SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\me\\AppData\\Local");
    EXPECT_EQ(edge_profile_folder(),
              fs::path(L"C:\\Users\\me\\AppData\\Local\\Kavlion\\EdgeProfile"));
}

// Starts the page window with the fake browser in place and gives back its command line.
class BrowserLaunch : public ::testing::Test {
  protected:
    // The record file name carries the process id so concurrent test processes do not share it,
    // and it is removed first so recorded_line never sees output from an earlier run.
    void SetUp() override {
        record_ = fs::temp_directory_path() /
                  (L"kavlion-browser-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
        fs::remove(record_);
        // The started browser process inherits this variable and is expected to write its command
        // line to that file.
        SetEnvironmentVariableW(L"KAVLION_TEST_BROWSER_RECORD", record_.c_str());
        // A null value deletes the variable, so the Edge lookup path is taken unless a test sets
        // it again.
        SetEnvironmentVariableW(L"KAVLION_BROWSER", nullptr);
        SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\me\\AppData\\Local");
        // Clears the per-user App Paths entry so each test decides what find_edge can see.
        RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATH);
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATH);
        fs::remove(record_);
    }

    // The browser is a separate process that writes asynchronously, so the file is polled up to
    // 200 times at 25 ms, about five seconds, before giving up with nullopt.
    std::optional<std::string> recorded_line() {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(record_);
            std::string line;
            if (in && std::getline(in, line)) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return std::nullopt;
    }

    // Per-user App Paths key; its default value holds the full path of the executable.
    static constexpr wchar_t APP_PATH[] =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    const fs::path browser_ = here() / FAKE_BROWSER;
    fs::path record_;
    const PageWindowPlace look_{
        .url = "http://127.0.0.1:4711/abc/index.html", .width = 1180, .height = 720};
};

TEST_F(BrowserLaunch, EdgeIsFoundThroughAppPaths) {
    // With the per-user key removed in SetUp, no Edge path is expected.
    EXPECT_FALSE(find_edge());
    // Only a file that exists counts.
    const std::wstring missing = L"C:\\nowhere\\msedge.exe";
    // A null value name sets the key's default value; the size is in bytes and includes the
    // terminating null.
    RegSetKeyValueW(HKEY_CURRENT_USER, APP_PATH, nullptr, REG_SZ, missing.c_str(),
                    static_cast<DWORD>((missing.size() + 1) * sizeof(wchar_t)));
    EXPECT_FALSE(find_edge());

    const std::wstring value = browser_.wstring();
    RegSetKeyValueW(HKEY_CURRENT_USER, APP_PATH, nullptr, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ASSERT_EQ(find_edge(), browser_);

    // The surrounding spaces in the searches below make each match a whole argument rather than
    // part of a longer one.
    ASSERT_TRUE(open_page_window(look_));
    const auto line = recorded_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" --app=http://127.0.0.1:4711/abc/index.html "), std::string::npos);
    EXPECT_NE(line->find(" --user-data-dir=C:\\Users\\me\\AppData\\Local\\Kavlion\\EdgeProfile "),
              std::string::npos);
    EXPECT_NE(line->find(" --window-size=1180,720 "), std::string::npos);
    // No trailing space here because this flag may end the line.
    EXPECT_NE(line->find(" --no-first-run"), std::string::npos);
}

// The App Paths entry is present too, so this shows the variable wins over it.
TEST_F(BrowserLaunch, BrowserVariableTakesThePageAddressInsteadOfEdge) {
    const std::wstring value = browser_.wstring();
    RegSetKeyValueW(HKEY_CURRENT_USER, APP_PATH, nullptr, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    const std::wstring command = quote_argument(browser_.wstring()) + L" --seen";
    SetEnvironmentVariableW(L"KAVLION_BROWSER", command.c_str());
    ASSERT_TRUE(open_page_window(look_));
    const auto line = recorded_line();
    ASSERT_TRUE(line);
    // The variable is a command line whose own arguments are kept, with the page address appended
    // last and no Edge flags.
    EXPECT_TRUE(line->ends_with(" --seen http://127.0.0.1:4711/abc/index.html")) << *line;
    EXPECT_EQ(line->find("--app="), std::string::npos);
}

// The window belongs to this thread; tasks posted from another thread run only when this thread
// pumps its messages.
TEST(MessageWindow, RunsPostedTasksOnItsOwnThread) {
    auto window = MessageWindow::create(nullptr);
    ASSERT_TRUE(window) << window.error().full();
    const DWORD owner = GetCurrentThreadId();
    std::atomic<int> ran{0};
    std::atomic<bool> right_thread{true};
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE((*window)->post([&] {
                if (GetCurrentThreadId() != owner) right_thread = false;
                ran.fetch_add(1);
            }));
        }
    });
    poster.join();
    // Pumping here is what runs the ten tasks; without it they stay queued.
    EXPECT_TRUE(pump_until([&] { return ran.load() == 10; }));
    EXPECT_TRUE(right_thread.load());

    // Queued but never run: dropped with the window, not run by a later loop.
    EXPECT_TRUE((*window)->post([&] { ran.fetch_add(100); }));
    // Destroys the window while one task is still queued.
    window->reset();
    // The condition never holds, so this always pumps for the full 50 ms and returns false; only
    // the side effect matters.
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(ran.load(), 10);
}

// 16 by 16 pixels at four bytes each, 1024 bytes, every alpha byte fully opaque.
std::vector<std::uint8_t> teal_square() {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {0x14, 0x8f, 0x8a, 0xff});
    return rgba;
}

TEST(TrayIcon, IconIsMadeFromTheImage) {
    const auto rgba = teal_square();
    HICON icon = icon_from_rgba(rgba, 16, 16);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    // GetIconInfo hands back bitmap copies owned by the caller, hence the two DeleteObject calls
    // below.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP color{};
    GetObjectW(info.hbmColor, sizeof color, &color);
    EXPECT_EQ(color.bmWidth, 16);
    EXPECT_EQ(color.bmHeight, 16);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);

    // 100 bytes is fewer than the 1024 a 16 by 16 image needs, so no icon is made; a zero-sized
    // image gives none either.
    EXPECT_EQ(icon_from_rgba(std::span(rgba).first(100), 16, 16), nullptr);
    EXPECT_EQ(icon_from_rgba({}, 0, 0), nullptr);
}

// The buffer starts zeroed, so a failed lookup yields an empty string.
std::wstring menu_text(HMENU menu, UINT position) {
    wchar_t buffer[64] = {};
    GetMenuStringW(menu, position, buffer, 64, MF_BYPOSITION);
    return buffer;
}

TEST(TrayIcon, MenuChoicesReachTheHandlerAndExplorerRestartsAreSurvived) {
    std::unique_ptr<TrayIcon> tray;
    // The handler reads tray through the reference, so until tray is assigned it returns nullopt
    // for every message.
    auto window = MessageWindow::create([&](UINT message, WPARAM wparam, LPARAM lparam) {
        return tray ? tray->handle(message, wparam, lparam) : std::nullopt;
    });
    ASSERT_TRUE(window) << window.error().full();
    const auto rgba = teal_square();
    std::vector<std::string> chosen;
    auto added = TrayIcon::add(
        (*window)->handle(),
        TrayIconLook{.rgba = rgba,
                     .width = 16,
                     .height = 16,
                     .tooltip = "Kavlion - 端口转发",
                     .menu = {{"show", "显示窗口", true}, {"quit", "退出", true}},
                     .on_choice = [&](std::string_view id) { chosen.emplace_back(id); }});
    ASSERT_TRUE(added) << added.error().full();
    tray = std::move(*added);

    HMENU menu = tray->build_menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    EXPECT_EQ(menu_text(menu, 0), L"显示窗口");
    EXPECT_EQ(menu_text(menu, 1), L"退出");
    // The first item must be a plain enabled command: not greyed, not a separator, not a submenu.
    EXPECT_EQ(GetMenuState(menu, 0, MF_BYPOSITION) & (MF_GRAYED | MF_SEPARATOR | MF_POPUP), 0u);
    DestroyMenu(menu);

    // Command ids are one-based menu positions: 1 gives show, 2 gives quit, and 3 matches nothing
    // and is ignored.
    tray->choose(1);
    tray->choose(2);
    tray->choose(3);  // no such item
    EXPECT_EQ(chosen, (std::vector<std::string>{"show", "quit"}));

    // Explorer's restart broadcast is answered by adding the icon again.
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // TaskbarCreated is the registered message broadcast when the taskbar is rebuilt; the handler
    // answers 0 after re-adding the icon.
    EXPECT_EQ(SendMessageW((*window)->handle(), taskbar_created, 0, 0), 0);
    NOTIFYICONDATAW probe{};
    probe.cbSize = sizeof probe;
    probe.hWnd = (*window)->handle();
    probe.uID = 1;
    probe.uFlags = NIF_TIP;
    // NIM_MODIFY succeeds only when an icon with this window and id 1 exists.
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));  // the icon is there to modify

    // A right click opens the menu; the second item, chosen with the keyboard, arrives as
    // "quit". The menu runs modally on this thread, so a helper picks the item.
    chosen.clear();
    std::atomic<bool> picked{false};
    std::thread picker([&] {
        for (int i = 0; i < 400 && !picked; ++i) {
            // #32768 is the system class of popup menus; two Down presses move from no highlight
            // to the second item, and Return picks it.
            HWND popup = FindWindowW(L"#32768", nullptr);
            if (popup != nullptr && IsWindowVisible(popup)) {
                PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
                picked = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    // SendMessageW blocks while the handler runs the modal menu, so the helper thread must close
    // it for this call to return.
    SendMessageW((*window)->handle(), TrayIcon::CALLBACK_MESSAGE, 1, WM_RBUTTONUP);
    picker.join();
    EXPECT_TRUE(picked.load());
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));

    tray.reset();
    // NIM_MODIFY now fails because destroying the TrayIcon removed the icon.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));  // removed with the object
}

// A missing file yields an empty list.
std::vector<std::string> record_lines(const fs::path& record) {
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The whole shell with the real tray handlers and the real page: the browser seam gets the
// address, the page and its commands are served from it, the commands run on the loop's
// thread, and the tray's 退出 ends the loop with code 0.
TEST_F(BrowserLaunch, ShellServesThePageAndQuitsThroughTheTray) {
    const std::wstring command = quote_argument(browser_.wstring());
    SetEnvironmentVariableW(L"KAVLION_BROWSER", command.c_str());
    const context::AppContext app = context::generate_app_context(context::embedded_assets());

    std::unique_ptr<WinShell> shell;
    const DWORD loop_thread = GetCurrentThreadId();
    std::atomic<bool> on_loop{true};
    ShellParts parts;
    parts.setup = desktop::setup_tray;
    parts.window_event_handlers.push_back(desktop::on_window_event);
    // Commands are expected to run on the loop thread; any other thread clears on_loop.
    parts.invoke = [&](std::string_view name, const nlohmann::ordered_json& args,
                       desktop::Responder respond) {
        if (GetCurrentThreadId() != loop_thread) on_loop = false;
        // Choosing show and then quit from inside a command reopens the page and then ends the
        // loop once this reply has gone out.
        if (name == "show_then_quit") {
            EXPECT_TRUE(shell->choose_tray_item("show"));
            EXPECT_TRUE(shell->choose_tray_item("quit"));
        }
        respond(nlohmann::ordered_json{{"name", name}, {"args", args}});
    };
    auto created = WinShell::create(std::move(parts), shell_config(app));
    ASSERT_TRUE(created) << created.error().full();
    shell = std::move(*created);
    // exit reports false while no loop is running.
    EXPECT_FALSE(shell->exit(0));  // no loop runs yet

    const std::string url = shell->page_url();
    const auto first = recorded_line();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with(" " + url)) << *first;

    const std::string origin = url.substr(0, url.find('/', 7));
    const std::string host = origin.substr(7);
    const std::string base = url.substr(origin.size(), url.size() - origin.size() - 10);
    const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    // run_loop blocks this thread, so the page's requests come from another thread while the loop
    // serves them.
    std::thread page([&] {
        const HttpReply index =
            http_exchange(port, request_text({.target = base + "index.html", .host = host}));
        EXPECT_EQ(index.status, 200u);
        EXPECT_EQ(index.header("Content-Security-Policy"), served_policy(app));
        EXPECT_NE(index.message.body().find("kavlion-bridge.js"), std::string::npos);
        EXPECT_EQ(
            http_exchange(port, request_text({.target = base + "app.js", .host = host})).status,
            200u);
        const HttpReply call = http_exchange(
            port, request_text({.method = "POST",
                                .target = base + "invoke",
                                .host = host,
                                .origin = origin,
                                .body = R"({"command":"show_then_quit","args":{"a":1}})"}));
        // The command's reply comes back wrapped under an ok key.
        EXPECT_EQ(call.message.body(), R"({"ok":{"name":"show_then_quit","args":{"a":1}}})");
    });
    const std::optional<int> code = shell->run_loop();
    page.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(on_loop.load());
    // 显示窗口 opened the page again (no browser window of it was open).
    std::vector<std::string> lines;
    // The reopened page is a second launch, expected to add a second line to the record; polled
    // for about five seconds.
    for (int i = 0; i < 200 && lines.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        lines = record_lines(record_);
    }
    ASSERT_EQ(lines.size(), 2u);
    // The second launch uses the same command line as the first.
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(shell->window("main")->label(), "main");
    // An unknown label gives nullptr rather than a window.
    EXPECT_EQ(shell->window("other"), nullptr);
}

}  // namespace
}  // namespace kavlion::webshell::windows
