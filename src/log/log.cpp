#include "log/log.hpp"

#include <atomic>

namespace kavlion::log {

namespace {

// Read on every event from any thread; replaced rarely.
std::atomic<std::shared_ptr<Destination>>& destination() {
    static std::atomic<std::shared_ptr<Destination>> current;
    return current;
}

}  // namespace

void install(std::shared_ptr<Destination> d) { destination().store(std::move(d)); }

bool enabled(Level level) {
    // Every destination filters at info: debug and trace never reach an output.
    return level <= Level::Info && destination().load() != nullptr;
}

void emit(Level level, std::string_view target, std::string_view message) {
    if (level > Level::Info) return;
    const auto d = destination().load();
    if (!d) return;
    d->write(Event{level, target, message, std::chrono::system_clock::now()});
}

}  // namespace kavlion::log
