#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/line_destination.hpp"

namespace kavlion::log {

inline constexpr std::size_t MAX_LOG_LINES = 1000;
inline constexpr std::size_t LOG_DROP_COUNT = 100;

// The desktop's log lines, oldest first, for the page's log view. Shared between
// the application state and the log writer; its mutex is the innermost lock of
// the desktop process.
class LogList {
public:
    // Appends a line; once the list passes MAX_LOG_LINES the LOG_DROP_COUNT oldest go.
    void append(std::string line);
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// The sink of the desktop's log destination: each finished line, trimmed, becomes
// one entry of the list.
class MemoryLogWriter : public Sink {
public:
    explicit MemoryLogWriter(std::shared_ptr<LogList> list) : list_(std::move(list)) {}

    // Always takes the whole chunk; one that is not UTF-8 or is blank is dropped.
    std::size_t write(std::string_view bytes) override;

private:
    std::shared_ptr<LogList> list_;
};

// Installs the desktop's process-wide log destination (time stamp, level, message;
// no target, no colour) writing into a new list, and returns the list. Never fails:
// when a destination is already installed the list simply stays empty.
std::shared_ptr<LogList> install_desktop_log();

}  // namespace kavlion::log
