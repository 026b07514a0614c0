#include "platform/system_event_log.hpp"

#include <string>

#include "platform/standard_streams.hpp"

namespace kavlion::platform {

void write_system_event(std::string_view, EventKind kind, std::string_view text) {
    // systemd reads "<3>", "<4>" and "<6>" at a line's start as error, warning and information.
    const char* priority = kind == EventKind::Error     ? "<3>"
                           : kind == EventKind::Warning ? "<4>"
                                                        : "<6>";
    std::string line = priority;
    line += text;
    line += '\n';
    write_standard_error(line);
}

}  // namespace kavlion::platform
