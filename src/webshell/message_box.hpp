#pragma once

#include <string>

namespace kavlion::webshell {

// A modal error box without an owner window, with one OK button; returns once it is closed.
// When KAVLION_MESSAGE_BOX_RECORD names a file, the box is not shown: its caption and text are
// appended there instead, as if OK were pressed (the seam through which tests answer it).
void show_error_box(const std::string& caption, const std::string& text);

// The box itself, as this system draws it (message_box_linux.cpp, message_box_windows.cpp).
void show_system_error_box(const std::string& caption, const std::string& text);

}  // namespace kavlion::webshell
