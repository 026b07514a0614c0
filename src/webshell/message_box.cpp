/*
 * Shows an error box, unless the environment names a record file, in which case the caption and
 * text are appended to that file instead.
 */
#include "webshell/message_box.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavlion::webshell {

void show_error_box(const std::string& caption, const std::string& text) {
    if (const char* record = std::getenv("KAVLION_MESSAGE_BOX_RECORD"); record && *record) {
        if (std::FILE* file = std::fopen(record, "ab")) {
            // No newline follows the text.
            std::fprintf(file, "%s\n%s", caption.c_str(), text.c_str());
            std::fclose(file);
        }
        // Skips the system box even when the record file could not be opened.
        return;
    }
    show_system_error_box(caption, text);
}

}  // namespace kavlion::webshell
