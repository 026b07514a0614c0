/*
 * Puts an RGBA image into the notification area as an icon with a tooltip and a right-click menu.
 * The image becomes a 32-bit top-down DIB with an empty mask, and the icon is added with retries
 * while the notification area may still be starting. The owner window's messages pass through
 * handle(), which adds the icon again after Explorer restarts and opens the menu on a right click.
 * Menu items are numbered from 1 in the look's order, and a chosen number maps back to its entry's
 * id.
 */
#include "webshell/windows/tray_icon.hpp"

#include <shellapi.h>

#include <algorithm>

#include "platform/os_error.hpp"
#include "webshell/windows/wide_text.hpp"

namespace kavlion::webshell::windows {
namespace {

// One icon per owner window; the owner and this id together identify it in every notify call.
constexpr UINT ICON_ID = 1;

}  // namespace

HICON icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height) {
    // A size that disagrees with the pixel count is refused: a 16x16 image needs exactly 1024
    // bytes.
    if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(width);
    header.bV5Height = -static_cast<LONG>(height);  // rows top down, as given
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // With these masks each 32-bit pixel is laid out in memory as blue, green, red, alpha.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                     DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Swaps red and blue to fit the masks; alpha is copied unchanged.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        out[i + 0] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i + 0];
        out[i + 3] = rgba[i + 3];
    }
    // The alpha channel decides what shows; the mask only has to exist (rows of whole words).
    std::vector<std::uint8_t> mask_bits(((width + 15) / 16) * 2 * height, 0);
    HBITMAP mask =
        CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, mask_bits.data());
    HICON icon = nullptr;
    if (mask != nullptr) {
        ICONINFO info{};
        info.fIcon = TRUE;
        info.hbmMask = mask;
        info.hbmColor = color;
        icon = CreateIconIndirect(&info);
        DeleteObject(mask);
    }
    // Both bitmaps are freed whether or not the icon was made; CreateIconIndirect takes its own
    // copies.
    DeleteObject(color);
    return icon;
}

core::Result<std::unique_ptr<TrayIcon>> TrayIcon::add(HWND owner, TrayIconLook look) {
    HICON icon = icon_from_rgba(look.rgba, look.width, look.height);
    // Checked before the object exists, so a bad image leaves nothing to clean up.
    if (icon == nullptr) return core::fail("创建托盘图标失败: " + platform::last_os_error_text());
    std::unique_ptr<TrayIcon> tray(new TrayIcon(owner, std::move(look), icon));
    // With the defaults, up to 20 tries 100 ms apart, about two seconds; on failure the unique_ptr
    // still runs the destructor, which sends NIM_DELETE and frees the icon.
    for (int attempt = 1;; ++attempt) {
        if (tray->notify(NIM_ADD)) return tray;
        if (attempt >= tray->look_.add_attempts) break;
        Sleep(static_cast<DWORD>(tray->look_.add_pause.count()));
    }
    return core::fail("添加托盘图标失败: " + platform::last_os_error_text());
}

TrayIcon::TrayIcon(HWND owner, TrayIconLook look, HICON icon)
    : owner_(owner),
      look_(std::move(look)),
      icon_(icon),
      taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {}

TrayIcon::~TrayIcon() {
    notify(NIM_DELETE);
    DestroyIcon(icon_);
}

bool TrayIcon::notify(DWORD action) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner_;
    data.uID = ICON_ID;
    // Deleting needs only the owner and id; every other action also carries the icon, the tooltip
    // and the callback message.
    if (action != NIM_DELETE) {
        data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
        data.uCallbackMessage = CALLBACK_MESSAGE;
        data.hIcon = icon_;
        const std::wstring tip = wide(look_.tooltip);
        // The tooltip is cut to fit the fixed buffer, whose last character stays zero from the
        // initialisation.
        const std::size_t n = std::min(tip.size(), std::size(data.szTip) - 1);
        std::copy_n(tip.begin(), n, data.szTip);
    }
    return Shell_NotifyIconW(action, &data) != FALSE;
}

std::optional<LRESULT> TrayIcon::handle(UINT message, WPARAM, LPARAM lparam) {
    // The check against 0 keeps a failed registration from matching message 0.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
        // Explorer started anew and forgot every icon.
        notify(NIM_ADD);
        return 0;
    }
    if (message != CALLBACK_MESSAGE) return std::nullopt;
    // The low word of lparam carries the mouse or menu message; any other tray message is
    // swallowed with 0.
    if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) show_menu();
    return 0;
}

HMENU TrayIcon::build_menu() const {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return nullptr;
    // Commands start at 1 because TrackPopupMenu returns 0 when nothing is chosen.
    UINT command = 1;
    for (const TrayMenuEntry& entry : look_.menu) {
        const UINT flags = MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED);
        AppendMenuW(menu, flags, command++, wide(entry.text).c_str());
    }
    return menu;
}

void TrayIcon::choose(UINT command) {
    // 0 is a dismissed menu; numbers past the list or a missing handler are ignored.
    if (command == 0 || command > look_.menu.size() || !look_.on_choice) return;
    // A copy: the handler may end everything, this icon included.
    const std::string id = look_.menu[command - 1].id;
    look_.on_choice(id);
}

void TrayIcon::show_menu() {
    HMENU menu = build_menu();
    if (menu == nullptr) return;
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(owner_);
    // TPM_RETURNCMD returns the choice here instead of posting WM_COMMAND, so the owner's
    // procedure needs no menu handling.
    const UINT command = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, owner_, nullptr));
    // The harmless posted message lets the menu close properly once the focus moves away.
    PostMessageW(owner_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // Reported after the menu is destroyed, since the handler may destroy this icon.
    choose(command);
}

}  // namespace kavlion::webshell::windows
