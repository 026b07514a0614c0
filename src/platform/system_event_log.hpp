#pragma once

#include <string_view>

// The system's own log, for a process that has neither a console nor a file of its own to write
// to: the Application event log on Windows, under the program's source name; on Linux standard
// error with the kernel's priority prefix, which systemd keeps in the service's journal.

namespace kavlion::platform {

enum class EventKind { Error, Warning, Information };

// Writes one event; a system that refuses it loses it, which is no error.
void write_system_event(std::string_view source, EventKind kind, std::string_view text);

}  // namespace kavlion::platform
