// Chooses an item of a running Kavlion's tray menu as a user would: a right click on the icon
// (the icon's message to its window), then the item picked with the keyboard.
// Usage: tray_click N   (N: the item's place in the menu, 1 for the first)
#include <windows.h>

#include <cstdlib>

namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 0x41;  // the tray icon's callback message

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int item = std::atoi(argv[1]);
    HWND owner = nullptr;
    for (int i = 0; i < 200 && owner == nullptr; ++i) {
        owner = FindWindowW(L"KavlionShellWindow", nullptr);
        if (owner == nullptr) Sleep(50);
    }
    if (owner == nullptr) return 3;
    PostMessageW(owner, TRAY_MESSAGE, 1, WM_RBUTTONUP);
    for (int i = 0; i < 200; ++i) {
        HWND popup = FindWindowW(L"#32768", nullptr);
        if (popup != nullptr && IsWindowVisible(popup)) {
            for (int step = 0; step < item; ++step) PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
            PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
            return 0;
        }
        Sleep(50);
    }
    return 4;
}
