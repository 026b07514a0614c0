#include "log/memory_log.hpp"

#include <utility>

#include "core/text.hpp"

namespace kavlion::log {

void LogList::append(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    // Dropping a block at a time shortens the list once every hundred lines.
    if (lines_.size() > MAX_LOG_LINES) {
        lines_.erase(lines_.begin(), lines_.begin() + LOG_DROP_COUNT);
    }
}

std::vector<std::string> LogList::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

void LogList::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

std::size_t MemoryLogWriter::write(std::string_view bytes) {
    if (!core::is_valid_utf8(bytes)) return bytes.size();
    const std::string_view text = core::trim_unicode(bytes);
    if (!text.empty()) list_->append(std::string(text));
    return bytes.size();
}

std::shared_ptr<LogList> install_desktop_log() {
    auto list = std::make_shared<LogList>();
    auto destination = std::make_shared<LineDestination>(
        LineFormat{.show_target = false, .colour = false}, std::make_unique<MemoryLogWriter>(list));
    // The window shell bridges its components' logging into log::emit once it runs;
    // events are filtered at log::max_level there as here.
    log::install_if_none(std::move(destination));
    return list;
}

}  // namespace kavlion::log
