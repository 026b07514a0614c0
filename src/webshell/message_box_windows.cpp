/*
 * Draws the error box with the Win32 message box, converting caption and text from UTF-8 to UTF-16
 * first.
 */
#include <windows.h>

#include "core/text.hpp"
#include "webshell/message_box.hpp"

namespace kavlion::webshell {

void show_system_error_box(const std::string& caption, const std::string& text) {
    // A string that fails to convert shows as empty rather than preventing the box.
    std::u16string wide_text = core::utf8_to_utf16(text).value_or(u"");
    std::u16string wide_caption = core::utf8_to_utf16(caption).value_or(u"");
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(wide_text.c_str()),
                reinterpret_cast<const wchar_t*>(wide_caption.c_str()), MB_OK | MB_ICONERROR);
}

}  // namespace kavlion::webshell
