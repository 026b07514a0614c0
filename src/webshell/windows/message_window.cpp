/*
 * Gives a thread a hidden window that serves both as a queue for tasks from other threads and as a
 * sink for its messages. A task is boxed on the heap, its pointer posted as a private message,
 * then unboxed and run by the window procedure. A shared Gate holds the handle under a mutex, so
 * posting threads see the window vanish before it is destroyed. The class is registered once per
 * process, and the real procedure replaces the default one after creation.
 */
#include "webshell/windows/message_window.hpp"

#include "platform/os_error.hpp"

namespace kavlion::webshell::windows {
namespace {

constexpr wchar_t CLASS_NAME[] = L"KavlionShellWindow";
// Above WM_APP, so it cannot clash with system messages; the tray's callback takes the next value
// up.
constexpr UINT TASK_MESSAGE = WM_APP + 0x40;

core::Result<void> register_class() {
    // Registered once per process; a failed registration is cached as well, so every later create
    // fails the same way.
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;  // replaced per window once it is created
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = CLASS_NAME;
        return RegisterClassExW(&wc);
    }();
    if (atom == 0) return core::fail("注册窗口类失败: " + platform::last_os_error_text());
    return {};
}

}  // namespace

core::Result<std::unique_ptr<MessageWindow>> MessageWindow::create(Handler handler) {
    if (auto registered = register_class(); !registered) {
        return std::unexpected(std::move(registered.error()));
    }
    std::unique_ptr<MessageWindow> window(new MessageWindow(std::move(handler)));
    HWND hwnd = CreateWindowExW(0, CLASS_NAME, L"Kavlion", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) return core::fail("创建窗口失败: " + platform::last_os_error_text());
    // User data first, then the procedure, so the first message the real procedure sees already
    // finds the object.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageWindow::procedure));
    window->hwnd_ = hwnd;
    // Only from here can post reach the window; until now it returns false.
    std::lock_guard lock(window->gate_->mutex);
    window->gate_->hwnd = hwnd;
    return window;
}

MessageWindow::~MessageWindow() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->hwnd = nullptr;
    }
    if (hwnd_ != nullptr) {
        // Tasks still queued go with the window; free them first.
        MSG msg;
        while (PeekMessageW(&msg, hwnd_, TASK_MESSAGE, TASK_MESSAGE, PM_REMOVE)) {
            delete reinterpret_cast<std::function<void()>*>(msg.lParam);
        }
        // Clears the back pointer so messages sent while the window is destroyed no longer reach
        // this object.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

bool MessageWindow::post(std::function<void()> task) {
    // Boxed before the lock; if posting fails the unique_ptr frees the task, and on success
    // ownership passes to the queued message.
    auto boxed = std::make_unique<std::function<void()>>(std::move(task));
    std::lock_guard lock(gate_->mutex);
    if (gate_->hwnd == nullptr) return false;
    if (!PostMessageW(gate_->hwnd, TASK_MESSAGE, 0, reinterpret_cast<LPARAM>(boxed.get()))) {
        return false;
    }
    boxed.release();
    return true;
}

LRESULT CALLBACK MessageWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == TASK_MESSAGE) {
        // Takes ownership of the boxed task, so it is freed even when the object is gone and the
        // task is skipped.
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(lparam));
        if (self != nullptr && task && *task) (*task)();
        return 0;
    }
    if (self != nullptr && self->handler_) {
        if (auto answer = self->handler_(message, wparam, lparam)) return *answer;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

int run_message_loop() {
    MSG msg;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // 0 means WM_QUIT, whose wParam is the code given to PostQuitMessage; -1 is a GetMessageW
        // error.
        if (got == 0) return static_cast<int>(msg.wParam);
        if (got == -1) return -1;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace kavlion::webshell::windows
