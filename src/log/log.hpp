#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavlion::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// The most verbose level any destination writes: debug and trace never reach an output.
inline constexpr Level max_level = Level::Info;

// A further name=value pair of an event. The program's own events carry none; the
// logging of platform components, bridged into the facade, may.
struct Field {
    std::string_view name;
    std::string_view value;
};

struct Event {
    Level level;
    std::string_view target;  // module path, such as "kavlion::forwarder"
    std::string_view message;
    std::chrono::system_clock::time_point time;
    std::span<const Field> fields;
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

// Installs the destination only while none is installed; false (and the destination
// is dropped) when one already is. A process's role sets up its output this way.
bool install_if_none(std::shared_ptr<Destination> destination);

// Whether an event of this level would be written at all; lets callers skip
// formatting work for dropped events.
bool enabled(Level level);

// Writes an already formatted event. Also the entry for bridges that route the
// logging of platform components here, with their own targets and fields.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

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
