#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/error_chain.hpp"

namespace kavlion::platform {

struct NamedMutexOutcome;

// One open handle to a system-wide named object used only as a marker of
// presence: the name stays taken while any process keeps such a handle open, and
// the system frees it when the last one closes, also when its holder dies.
// Destroying the object closes the handle; a failure to close is ignored.
class NamedMutex {
  public:
    NamedMutex(NamedMutex&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    NamedMutex& operator=(NamedMutex&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex() { close(); }

    // Closes the handle now; afterwards the object holds nothing.
    void close() noexcept;

  private:
    static constexpr std::intptr_t kNone = -1;
    friend core::Result<NamedMutexOutcome> acquire_named_mutex(std::string_view name);
    explicit NamedMutex(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_ = kNone;  // a HANDLE on Windows, a descriptor on Linux
};

struct NamedMutexOutcome {
    // The name was taken before the call; the handle the call obtained is closed
    // again, so nothing is held.
    struct AlreadyExists {};
    // The call created the object and now holds it.
    struct Acquired {
        NamedMutex mutex;
    };

    std::variant<AlreadyExists, Acquired> value;

    bool already_exists() const { return std::holds_alternative<AlreadyExists>(value); }
};

// Creates the named object, not owned and never waited on, and tells whether
// the name was free. Names starting with "Global\" are visible to every session.
core::Result<NamedMutexOutcome> acquire_named_mutex(std::string_view name);

}  // namespace kavlion::platform
