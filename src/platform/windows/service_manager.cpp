/*
 * Wraps the Windows service control manager: ServiceManager::open yields a manager handle, and
 * open_service or create_service turn it into Service objects that query, start, stop, describe or
 * delete one service. Each system handle lives in an ScHandle, which closes it once and keeps a
 * process-wide count of open handles that open_count reads. Text arguments go through wide_text
 * before any system call, and each failed call becomes a core::fail carrying the system's error
 * text.
 */
#include "platform/service_manager.hpp"

#include <windows.h>

#include <atomic>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kavlion::platform {

namespace {

// Raised when an ScHandle takes a non-null handle and lowered when close releases one; a move
// leaves the count unchanged because one object still holds the handle.
std::atomic<std::size_t> open_handles{0};

SC_HANDLE sc(const ScHandle& handle) {
    return static_cast<SC_HANDLE>(handle.get());
}

// A text as the NUL-terminated UTF-16 that the system takes. A NUL inside would silently cut
// it short.
core::Result<std::wstring> wide_text(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        return core::fail(std::string(what) + " contains a nul byte");
    }
    const auto wide = core::utf8_to_utf16(text);
    if (!wide) return core::fail(std::string(what) + " is not valid UTF-8");
    // Copied element by element so the result is a std::wstring whatever 16-bit character type the
    // converter yields.
    return std::wstring(wide->begin(), wide->end());
}

}  // namespace

ScHandle::ScHandle(void* handle) : handle_(handle) {
    if (handle_ != nullptr) open_handles.fetch_add(1);
}

// The count is left alone: the source is left null, so its later close returns at once.
ScHandle::ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ScHandle& ScHandle::operator=(ScHandle&& other) noexcept {
    if (this != &other) {
        // Closing first keeps this object's old handle from leaking and the count right; the self
        // check stops a self-move from closing the handle it would then take.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void ScHandle::close() {
    if (handle_ == nullptr) return;
    // handle_ is cleared before the close, so a second close, or one after a move, stops at the
    // null check.
    CloseServiceHandle(static_cast<SC_HANDLE>(std::exchange(handle_, nullptr)));
    open_handles.fetch_sub(1);
}

std::size_t ScHandle::open_count() {
    return open_handles.load();
}

core::Result<ServiceManager> ServiceManager::open(ManagerAccess access) {
    // Null machine and database names select the local machine's active database; wrapping the
    // result at once counts the handle and closes it on every path.
    ScHandle handle(OpenSCManagerW(nullptr, nullptr, static_cast<DWORD>(access)));
    // The error text is read right after the failing call, before anything else can replace the
    // thread's last error.
    if (handle.get() == nullptr) return core::fail(last_os_error_text());
    return ServiceManager(std::move(handle));
}

core::Result<Service> ServiceManager::open_service(std::string_view name,
                                                   ServiceAccess access) const {
    auto wide = wide_text(name, "service name");
    if (!wide) return std::unexpected(std::move(wide.error()));
    ScHandle handle(OpenServiceW(sc(handle_), wide->c_str(), static_cast<DWORD>(access)));
    if (handle.get() == nullptr) return core::fail(last_os_error_text());
    return Service(std::move(handle));
}

core::Result<Service> ServiceManager::create_service(const ServiceConfig& config) const {
    auto name = wide_text(config.name, "service name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto display_name = wide_text(config.display_name, "display name");
    if (!display_name) return std::unexpected(std::move(display_name.error()));
    auto command_line = wide_text(config.binary_path_name, "command line");
    if (!command_line) return std::unexpected(std::move(command_line.error()));
    // No load order group, tag, dependencies, account or password are passed.
    ScHandle handle(CreateServiceW(
        sc(handle_), name->c_str(), display_name->c_str(),
        static_cast<DWORD>(config.desired_access), static_cast<DWORD>(config.service_type),
        static_cast<DWORD>(config.start_type), static_cast<DWORD>(config.error_control),
        command_line->c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (handle.get() == nullptr) return core::fail(last_os_error_text());
    return Service(std::move(handle));
}

void ServiceManager::close() {
    handle_.close();
}

core::Result<ServiceStatus> Service::query_status() const {
    SERVICE_STATUS_PROCESS record{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(sc(handle_), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&record), sizeof record, &needed)) {
        return core::fail(last_os_error_text());
    }
    return ServiceStatus{static_cast<ServiceState>(record.dwCurrentState)};
}

core::Result<void> Service::set_description(std::string_view description) const {
    auto text = wide_text(description, "description");
    if (!text) return std::unexpected(std::move(text.error()));
    // The record points into `text`, which lives past the call; the structure wants a non-const
    // pointer, hence data().
    SERVICE_DESCRIPTIONW record{text->data()};
    if (!ChangeServiceConfig2W(sc(handle_), SERVICE_CONFIG_DESCRIPTION, &record)) {
        return core::fail(last_os_error_text());
    }
    return {};
}

core::Result<void> Service::start() const {
    if (!StartServiceW(sc(handle_), 0, nullptr)) return core::fail(last_os_error_text());
    return {};
}

core::Result<ServiceStatus> Service::stop() const {
    SERVICE_STATUS status{};
    // The returned state is the one reported when the stop control was accepted, which may still
    // be stop-pending rather than stopped.
    if (!ControlService(sc(handle_), SERVICE_CONTROL_STOP, &status)) {
        return core::fail(last_os_error_text());
    }
    return ServiceStatus{static_cast<ServiceState>(status.dwCurrentState)};
}

core::Result<void> Service::remove() const {
    // DeleteService only marks the service for deletion; it goes once all handles to it, this one
    // included, are closed.
    if (!DeleteService(sc(handle_))) return core::fail(last_os_error_text());
    return {};
}

void Service::close() {
    handle_.close();
}

}  // namespace kavlion::platform
