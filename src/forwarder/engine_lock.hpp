#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"
#include "platform/named_mutex.hpp"

namespace kavlion::forwarder {

// The system-wide name that at most one forwarding process holds at a time.
inline constexpr std::string_view ENGINE_MUTEX_NAME = "Global\\Kavlion.ForwardingEngine.v1";

// The manager's claim on the engine: empty, or holding the named mutex. Held
// exactly while the manager runs at least one rule, so that the desktop and the
// service never forward at the same time.
class EngineLock {
  public:
    explicit EngineLock(std::string name = std::string(ENGINE_MUTEX_NAME))
        : name_(std::move(name)) {}

    // Takes the named mutex unless already held (then no system call is made).
    // Fails with "转发引擎已由另一个 Kavlion 进程占用" when another process holds it.
    core::Result<void> acquire();

    // Closes the mutex if held; the lock is empty afterwards.
    void release() noexcept;

    bool held() const { return mutex_.has_value(); }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::optional<platform::NamedMutex> mutex_;
};

}  // namespace kavlion::forwarder
