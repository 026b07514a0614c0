#include "forwarder/engine_lock.hpp"

#include <utility>
#include <variant>

namespace kavlion::forwarder {

core::Result<void> EngineLock::acquire() {
    if (mutex_) return {};
    auto outcome = platform::acquire_named_mutex(name_);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto* acquired = std::get_if<platform::NamedMutexOutcome::Acquired>(&outcome->value);
    if (acquired == nullptr) return core::fail("转发引擎已由另一个 Kavlion 进程占用");
    mutex_.emplace(std::move(acquired->mutex));
    return {};
}

void EngineLock::release() noexcept {
    // Closing can only fail in ways nobody could act on; the lock counts as released.
    mutex_.reset();
}

}  // namespace kavlion::forwarder
