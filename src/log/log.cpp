#include "log/log.hpp"

#include <atomic>

namespace kavlion::log {

namespace {

// Read on every event from any thread; replaced rarely. Never destroyed: threads that
// nothing joins (the desktop's shell runtime, a service_main that outlives the wait for
// it) may still log while the process's exit destroys its statics.
std::atomic<std::shared_ptr<Destination>>& destination() {
    static auto* const current = new std::atomic<std::shared_ptr<Destination>>();
    return *current;
}

}  // namespace

void install(std::shared_ptr<Destination> d) { destination().store(std::move(d)); }

bool install_if_none(std::shared_ptr<Destination> d) {
    std::shared_ptr<Destination> none;
    return destination().compare_exchange_strong(none, std::move(d));
}

bool enabled(Level level) {
    return level <= max_level && destination().load() != nullptr;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    if (level > max_level) return;
    const auto d = destination().load();
    if (!d) return;
    d->write(Event{level, target, message, std::chrono::system_clock::now(), fields});
}

}  // namespace kavlion::log
