#include "log/line_destination.hpp"

#include <exception>
#include <string>
#include <utility>

namespace kavlion::log {

LineDestination::LineDestination(LineFormat format, std::unique_ptr<Sink> sink)
    : format_(format), sink_(std::move(sink)) {}

void LineDestination::write(const Event& event) {
    if (event.level > max_level) return;
    // Logging must never fail its caller: a line that cannot be built is lost.
    try {
        const std::string line = format_line(event, format_);
        const std::lock_guard lock(writer_mutex_);
        sink_->write(line);
    } catch (const std::exception&) {
    }
}

}  // namespace kavlion::log
