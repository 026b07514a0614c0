#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <chrono>
#include <filesystem>
#endif

#include "core/error_chain.hpp"

// The client side of the service manager: the Service Control Manager on Windows, systemd
// (through systemctl, run without a shell) on Linux. The calls mirror the Win32 ones so that
// one caller serves both systems; every handle is owned by an object and closed with it.

namespace kavlion::platform {

// Access rights, with their Windows values. On Linux systemd's own policy decides, so they are
// accepted and ignored there.
enum class ManagerAccess : std::uint32_t {
    Connect = 0x0001,  // SC_MANAGER_CONNECT
};

enum class ServiceAccess : std::uint32_t {
    QueryStatus = 0x0004,  // SERVICE_QUERY_STATUS
};

// The service states with their Windows numbers. A status carries whatever number the manager
// reported, which may lie outside these seven.
enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

struct ServiceStatus {
    ServiceState current_state{};
};

#ifdef _WIN32

// Owns one SC_HANDLE (held as void* so that this header needs no <windows.h>) and closes it
// with CloseServiceHandle. Counts the handles it holds open, so tests can show that no path
// leaves one behind.
class ScHandle {
  public:
    ScHandle() = default;
    explicit ScHandle(void* handle);
    ScHandle(ScHandle&& other) noexcept;
    ScHandle& operator=(ScHandle&& other) noexcept;
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() { close(); }

    void* get() const { return handle_; }
    void close();

    // Service-manager handles of this process that are open right now.
    static std::size_t open_count();

  private:
    void* handle_ = nullptr;
};

#else

// How the Linux side reaches systemd. A hung systemctl must not hang its caller: after
// `time_limit` the child is killed and the call fails.
struct SystemctlOptions {
    // /bin resolves on systems with and without a merged /usr.
    std::filesystem::path program = "/bin/systemctl";
    std::chrono::milliseconds time_limit{3000};
};

// The status of one unit from the text of `systemctl show` (KEY=VALUE lines; LoadState,
// ActiveState and SubState are read). A unit systemd does not know, or output without a load
// state, is an error; an active state with no service-state counterpart gives state 0.
core::Result<ServiceStatus> service_status_from_systemctl_show(std::string_view output);

#endif

class Service;

// A connection to the local service manager (OpenSCManagerW with no machine and no database
// name). Opening never contacts systemd on Linux: each call that needs an answer does.
class ServiceManager {
  public:
    static core::Result<ServiceManager> open(ManagerAccess access);
#ifndef _WIN32
    static core::Result<ServiceManager> open(ManagerAccess access, SystemctlOptions systemctl);
#endif

    // OpenServiceW. On Linux the name is that of the unit without its ".service".
    core::Result<Service> open_service(std::string_view name, ServiceAccess access) const;

    // Closes the connection now; services opened through it stay usable.
    void close();

  private:
#ifdef _WIN32
    explicit ServiceManager(ScHandle handle) : handle_(std::move(handle)) {}
    ScHandle handle_;
#else
    explicit ServiceManager(SystemctlOptions systemctl) : systemctl_(std::move(systemctl)) {}
    SystemctlOptions systemctl_;
#endif
};

// One opened service.
class Service {
  public:
    // QueryServiceStatusEx with SC_STATUS_PROCESS_INFO; on Linux `systemctl show` of the unit.
    core::Result<ServiceStatus> query_status() const;

    void close();

  private:
    friend class ServiceManager;
#ifdef _WIN32
    explicit Service(ScHandle handle) : handle_(std::move(handle)) {}
    ScHandle handle_;
#else
    Service(SystemctlOptions systemctl, std::string unit)
        : systemctl_(std::move(systemctl)), unit_(std::move(unit)) {}
    SystemctlOptions systemctl_;
    std::string unit_;  // "name.service"
#endif
};

}  // namespace kavlion::platform
