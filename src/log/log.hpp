#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavlion::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Event {
    Level level;
    std::string_view target;  // module path, such as "kavlion::forwarder"
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

// Where a process's log events go. The process's role installs one; until then
// every event is dropped.
class Destination {
public:
    virtual ~Destination() = default;
    virtual void write(const Event& event) = 0;
};

// Replaces the process-wide destination (nullptr removes it).
void install(std::shared_ptr<Destination> destination);

// Whether an event of this level would be written at all; lets callers skip
// formatting work for dropped events.
bool enabled(Level level);

void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
    if (!enabled(level)) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace kavlion::log
