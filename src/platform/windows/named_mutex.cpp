/*
 * Makes sure only one instance runs by taking a named mutex. acquire_named_mutex converts the name
 * to UTF-16 and creates the mutex. A new mutex is handed back inside a NamedMutex that owns the
 * handle, while one that already exists is reported as taken and its extra handle is closed.
 * Failures come back as an ErrorChain that carries the system message.
 */
#include "platform/named_mutex.hpp"

#include <windows.h>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kavlion::platform {

namespace {

core::ErrorChain create_failure(DWORD code) {
    return core::ErrorChain(os_error_text(static_cast<int>(code)))
        .context("failed to create Kavlion single-instance mutex");
}

}  // namespace

// Resetting to kNone makes a second call do nothing, so the handle is closed at most once.
void NamedMutex::close() noexcept {
    if (handle_ == kNone) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
}

core::Result<NamedMutexOutcome> acquire_named_mutex(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return core::fail("single-instance mutex name contains NUL");
    }
    const auto wide = core::utf8_to_utf16(name);
    if (!wide) return std::unexpected(create_failure(ERROR_INVALID_NAME));

    HANDLE handle = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(wide->c_str()));
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A name that another user holds (the service as LocalSystem, another
        // session) exists but cannot be opened by this one: it is taken all the same.
        if (code == ERROR_ACCESS_DENIED) return NamedMutexOutcome{NamedMutexOutcome::AlreadyExists{}};
        return std::unexpected(create_failure(code));
    }
    // When the name is already taken, CreateMutexW still returns a handle to the existing mutex
    // and sets this code. Closing that handle keeps this process from holding the other instance's
    // mutex open.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!CloseHandle(handle)) {
            return std::unexpected(core::ErrorChain(last_os_error_text())
                                       .context("failed to close duplicate single-instance mutex"));
        }
        return NamedMutexOutcome{NamedMutexOutcome::AlreadyExists{}};
    }
    return NamedMutexOutcome{
        NamedMutexOutcome::Acquired{NamedMutex(reinterpret_cast<std::intptr_t>(handle))}};
}

}  // namespace kavlion::platform
