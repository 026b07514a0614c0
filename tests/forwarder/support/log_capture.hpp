#pragma once

// Collects the log events of the process while it lives, so that engine tests can
// wait for a line and check its exact text.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace kavlion::test {

inline constexpr std::string_view FORWARDER_TARGET = "kavlion::forwarder";

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

// Installs itself as the process-wide destination on construction and removes the
// destination again when destroyed. One at a time per process.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { log::install(sink_); }
    ~LogCapture() { log::install(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

    // How many lines have this level and exact message (under `target`).
    std::size_t count(log::Level level, std::string_view message,
                      std::string_view target = FORWARDER_TARGET) const {
        std::lock_guard lock(sink_->mutex);
        return count_locked(level, message, target);
    }
    bool contains(log::Level level, std::string_view message,
                  std::string_view target = FORWARDER_TARGET) const {
        return count(level, message, target) > 0;
    }

    // Waits until at least `times` such lines were written; false after `timeout`.
    bool wait_for(log::Level level, std::string_view message,
                  std::chrono::steady_clock::duration timeout, std::size_t times = 1,
                  std::string_view target = FORWARDER_TARGET) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->written.wait_for(
            lock, timeout, [&] { return count_locked(level, message, target) >= times; });
    }

    // Waits until `pred` holds for the lines written so far; false after `timeout`.
    bool wait_until(const std::function<bool(const std::vector<LogLine>&)>& pred,
                    std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(sink_->mutex);
        return sink_->written.wait_for(lock, timeout, [&] { return pred(sink_->lines); });
    }

    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->lines.clear();
    }

private:
    struct Sink : log::Destination {
        void write(const log::Event& event) override {
            {
                std::lock_guard lock(mutex);
                lines.push_back(
                    {event.level, std::string(event.target), std::string(event.message)});
            }
            written.notify_all();
        }
        mutable std::mutex mutex;
        std::condition_variable written;
        std::vector<LogLine> lines;
    };

    std::size_t count_locked(log::Level level, std::string_view message,
                             std::string_view target) const {
        std::size_t n = 0;
        for (const auto& line : sink_->lines) {
            if (line.level == level && line.message == message && line.target == target) ++n;
        }
        return n;
    }

    std::shared_ptr<Sink> sink_;
};

}  // namespace kavlion::test
