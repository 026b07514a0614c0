#pragma once

#include <chrono>
#include <string>

#include "log/log.hpp"

namespace kavlion::log {

// The layout of one log line; each process role picks its own.
struct LineFormat {
    bool show_target = false;  // the module path and a colon after the level
    bool colour = false;       // ANSI escape sequences around time, level and target
};

// UTC in RFC 3339 form with microseconds, such as "2025-01-31T08:15:02.123456Z";
// "<unknown time>" when the time has no four-digit year.
std::string format_time(std::chrono::system_clock::time_point time);

// One finished line, ending in a line feed:
// time, blank, level in five characters, blank, [target ":" blank,] message, fields.
std::string format_line(const Event& event, const LineFormat& format);

}  // namespace kavlion::log
