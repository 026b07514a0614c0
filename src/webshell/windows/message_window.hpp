#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error_chain.hpp"

namespace kavlion::webshell::windows {

// A hidden top-level window of our own on the thread that creates it: it runs tasks posted
// from any thread there, and hands every other message to its handler. Not a message-only
// window, since those miss broadcasts such as TaskbarCreated.
class MessageWindow {
  public:
    // Answers a message, or nullopt to leave it to the default handling.
    using Handler = std::function<std::optional<LRESULT>(UINT message, WPARAM, LPARAM)>;

    static core::Result<std::unique_ptr<MessageWindow>> create(Handler handler);
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    HWND handle() const { return hwnd_; }

    // Safe from any thread; false once the window is gone or its queue refused the task.
    bool post(std::function<void()> task);

  private:
    explicit MessageWindow(Handler handler) : handler_(std::move(handler)) {}
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    struct Gate {
        std::mutex mutex;
        HWND hwnd = nullptr;
    };

    Handler handler_;
    HWND hwnd_ = nullptr;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Runs the calling thread's message loop until WM_QUIT and returns the code it carries.
int run_message_loop();

}  // namespace kavlion::webshell::windows
