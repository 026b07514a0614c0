#include "platform/service_manager.hpp"

#include <windows.h>

#include <atomic>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kavlion::platform {

namespace {

std::atomic<std::size_t> open_handles{0};

SC_HANDLE sc(const ScHandle& handle) {
    return static_cast<SC_HANDLE>(handle.get());
}

// The name as a NUL-terminated UTF-16 text. A NUL inside would silently name another service.
core::Result<std::wstring> service_name_text(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return core::fail("service name contains a nul byte");
    }
    const auto wide = core::utf8_to_utf16(name);
    if (!wide) return core::fail("service name is not valid UTF-8");
    return std::wstring(wide->begin(), wide->end());
}

}  // namespace

ScHandle::ScHandle(void* handle) : handle_(handle) {
    if (handle_ != nullptr) open_handles.fetch_add(1);
}

ScHandle::ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ScHandle& ScHandle::operator=(ScHandle&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void ScHandle::close() {
    if (handle_ == nullptr) return;
    CloseServiceHandle(static_cast<SC_HANDLE>(std::exchange(handle_, nullptr)));
    open_handles.fetch_sub(1);
}

std::size_t ScHandle::open_count() {
    return open_handles.load();
}

core::Result<ServiceManager> ServiceManager::open(ManagerAccess access) {
    ScHandle handle(OpenSCManagerW(nullptr, nullptr, static_cast<DWORD>(access)));
    if (handle.get() == nullptr) return core::fail(last_os_error_text());
    return ServiceManager(std::move(handle));
}

core::Result<Service> ServiceManager::open_service(std::string_view name,
                                                   ServiceAccess access) const {
    auto wide = service_name_text(name);
    if (!wide) return std::unexpected(std::move(wide.error()));
    ScHandle handle(OpenServiceW(sc(handle_), wide->c_str(), static_cast<DWORD>(access)));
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

void Service::close() {
    handle_.close();
}

}  // namespace kavlion::platform
