/*
 * Tests the tray and window-event handlers against a fake shell and window that record every
 * request made of them. FakeShell supplies a 16x16 icon, keeps each tray it is asked to build (or
 * fails with a set error), can hide its main window and records exit codes. FakeWindow logs show,
 * focus and hide and can be made to fail them. The tests check the menu setup_tray builds, how
 * menu ids are routed to the window or to exit, and that a close request is refused in favour of
 * hiding.
 */
#include "desktop/tray.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavlion::desktop {
namespace {

// Records every request the handlers make; show, focus and hide can be made to fail.
struct FakeWindow : ShellWindow {
    std::vector<std::string> calls;
    // When set, each request is still recorded in calls before it fails, so the tests see what was
    // asked even on failure.
    bool fail = false;
    std::string_view label() const override { return "main"; }
    core::Result<void> answer(const char* call) {
        calls.emplace_back(call);
        if (fail) return core::fail("window gone");
        return {};
    }
    core::Result<void> show() override { return answer("show"); }
    core::Result<void> set_focus() override { return answer("focus"); }
    core::Result<void> hide() override { return answer("hide"); }
};

struct FakeShell : Shell {
    // 16*16*4 RGBA bytes, every one 7, so the setup test can compare the pixels the tray received
    // with these.
    Icon icon{.rgba = std::vector<std::uint8_t>(16 * 16 * 4, 7), .width = 16, .height = 16};
    std::vector<TrayIcon> trays;
    std::optional<std::string> tray_error;
    FakeWindow main_window;
    bool has_window = true;
    std::vector<int> exits;

    core::Result<void> build_tray(TrayIcon tray) override {
        if (tray_error) return core::fail(*tray_error);
        trays.push_back(std::move(tray));
        return {};
    }
    const Icon& default_window_icon() const override { return icon; }
    // Gives the window only for the label "main" while has_window holds, and nullptr otherwise,
    // which is how the no-window case is made.
    ShellWindow* window(std::string_view label) override {
        return has_window && label == "main" ? &main_window : nullptr;
    }
    // Records the code and returns true to say the request was taken; DeadShell below returns
    // false instead.
    bool exit(int code) override {
        exits.push_back(code);
        return true;
    }
};

TEST(Tray, SetupBuildsTheTwoItemMenuWithTooltipAndWindowIcon) {
    FakeShell shell;
    ASSERT_TRUE(setup_tray(shell).has_value());
    ASSERT_EQ(shell.trays.size(), 1u);
    const TrayIcon& tray = shell.trays[0];
    EXPECT_EQ(tray.tooltip, "Kavlion - 端口转发");
    EXPECT_EQ(tray.icon.rgba, shell.icon.rgba);
    EXPECT_EQ(tray.icon.width, 16u);
    ASSERT_EQ(tray.menu.items.size(), 2u);
    EXPECT_EQ(tray.menu.items[0].id, "show");
    EXPECT_EQ(tray.menu.items[0].text, "显示窗口");
    EXPECT_EQ(tray.menu.items[1].id, "quit");
    EXPECT_EQ(tray.menu.items[1].text, "退出");
    for (const MenuItem& item : tray.menu.items) {
        EXPECT_TRUE(item.enabled);
        EXPECT_FALSE(item.accelerator.has_value());
    }
    // The menu handler is the tray handler itself.
    ASSERT_TRUE(tray.on_menu_event);
    // Calling the handler stored on the tray gives the same show-then-focus sequence as
    // on_tray_menu_event.
    tray.on_menu_event(shell, MenuEvent{"show"});
    EXPECT_EQ(shell.main_window.calls, (std::vector<std::string>{"show", "focus"}));
}

TEST(Tray, SetupFailsWithTheTrayError) {
    FakeShell shell;
    shell.tray_error = "no tray";
    auto result = setup_tray(shell);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(), "no tray");
}

TEST(Tray, MenuEvents) {
    struct Case {
        const char* id;
        bool fail;
        bool has_window;
        std::vector<std::string> calls;
        std::vector<int> exits;
    };
    // Ids match exactly, so "Show" and "" do nothing; with no window, show requests nothing; quit
    // calls exit(0) and touches no window.
    const Case cases[] = {
        {"show", false, true, {"show", "focus"}, {}},
        // A failed show still asks for the focus, and nothing is raised.
        {"show", true, true, {"show", "focus"}, {}},
        {"show", false, false, {}, {}},
        {"quit", false, true, {}, {0}},
        {"Show", false, true, {}, {}},
        {"", false, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        FakeShell shell;
        shell.main_window.fail = c.fail;
        shell.has_window = c.has_window;
        on_tray_menu_event(shell, MenuEvent{c.id});
        EXPECT_EQ(shell.main_window.calls, c.calls);
        EXPECT_EQ(shell.exits, c.exits);
    }
}

#if GTEST_HAS_DEATH_TEST
TEST(Tray, QuitEndsTheProcessWhenTheShellCannotTakeTheRequest) {
    struct DeadShell : FakeShell {
        bool exit(int) override { return false; }
    };
    // When exit returns false, the handler must end the process itself with code 0; the _Exit(3)
    // after it makes a handler that returned show up as code 3.
    EXPECT_EXIT(
        {
            DeadShell shell;
            on_tray_menu_event(shell, MenuEvent{"quit"});
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
}
#endif

TEST(Tray, CloseRequestIsRefusedAndHidesTheWindow) {
    // The close is refused and the window hidden whether or not hide fails.
    for (bool fail : {false, true}) {
        FakeWindow window;
        window.fail = fail;
        WindowEvent close(WindowEventKind::CloseRequested);
        on_window_event(window, close);
        EXPECT_TRUE(close.close_refused());
        EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
    }
    // Every other kind is left alone: not refused, and no request made of the window.
    for (WindowEventKind kind : {WindowEventKind::Resized, WindowEventKind::Moved,
                                 WindowEventKind::Focused, WindowEventKind::Destroyed,
                                 WindowEventKind::Other}) {
        FakeWindow window;
        WindowEvent event(kind);
        on_window_event(window, event);
        EXPECT_FALSE(event.close_refused());
        EXPECT_TRUE(window.calls.empty());
    }
}

}  // namespace
}  // namespace kavlion::desktop
