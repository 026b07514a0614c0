#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <chrono>
#include <filesystem>
#include <vector>
#endif

#include "core/error_chain.hpp"

// The client side of the service manager: the Service Control Manager on Windows, systemd
// (through systemctl, run without a shell) on Linux. The calls mirror the Win32 ones so that
// one caller serves both systems; every handle is owned by an object and closed with it.

namespace kavlion::platform {

// Access rights, with their Windows values. On Linux systemd's own policy decides, so they are
// accepted and ignored there.
enum class ManagerAccess : std::uint32_t {
    Connect = 0x0001,        // SC_MANAGER_CONNECT
    CreateService = 0x0002,  // SC_MANAGER_CREATE_SERVICE
};

enum class ServiceAccess : std::uint32_t {
    ChangeConfig = 0x0002,  // SERVICE_CHANGE_CONFIG
    QueryStatus = 0x0004,   // SERVICE_QUERY_STATUS
    Start = 0x0010,         // SERVICE_START
    Stop = 0x0020,          // SERVICE_STOP
    Delete = 0x10000,       // DELETE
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

// The registration values of a new service, with their Windows numbers; only those the
// program registers are named.
enum class ServiceType : std::uint32_t {
    OwnProcess = 0x10,  // SERVICE_WIN32_OWN_PROCESS
};

enum class ServiceStartType : std::uint32_t {
    Auto = 2,  // SERVICE_AUTO_START: started at boot
};

enum class ServiceErrorControl : std::uint32_t {
    Normal = 1,  // SERVICE_ERROR_NORMAL
};

// What CreateServiceW takes. No load-order group, tag or dependencies; no account and no
// password, so the service runs as LocalSystem (root on Linux).
struct ServiceConfig {
    std::string_view name;
    std::string_view display_name;
    ServiceAccess desired_access{};
    ServiceType service_type = ServiceType::OwnProcess;
    ServiceStartType start_type = ServiceStartType::Auto;
    ServiceErrorControl error_control = ServiceErrorControl::Normal;
    // The service's command line, quoted as Windows splits command lines.
    std::string_view binary_path_name;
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
    // Where a created service's unit file is written.
    std::filesystem::path unit_folder = "/etc/systemd/system";
};

// The status of one unit from the text of `systemctl show` (KEY=VALUE lines; LoadState,
// ActiveState and SubState are read). A unit systemd does not know, or output without a load
// state, is an error; an active state with no service-state counterpart gives state 0. A unit
// whose file was removed while it runs is not found and still running: it counts as running.
core::Result<ServiceStatus> service_status_from_systemctl_show(std::string_view output);

// The unit file that creating the service with this registration writes. Fails for a command
// line that cannot stand in a unit file.
core::Result<std::string> systemd_unit_text(const ServiceConfig& config);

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

    // CreateServiceW. An existing service is never changed: creating it fails with 1073. On
    // Linux it writes the unit file (never over an existing one), reloads systemd and, for an
    // automatic start, enables the unit.
    core::Result<Service> create_service(const ServiceConfig& config) const;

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

    // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION. A unit file has one description
    // line, which carries the display name, so on Linux this changes nothing.
    core::Result<void> set_description(std::string_view description) const;

    // StartServiceW without start arguments; does not wait for the running state. Fails with
    // 1056 when the service already runs. On Linux `systemctl start --no-block`.
    core::Result<void> start() const;

    // ControlService with SERVICE_CONTROL_STOP; the status comes back as the manager holds it
    // after accepting the control. Does not wait for the stopped state. Fails with 1062 when
    // the service does not run. On Linux `systemctl stop --no-block`.
    core::Result<ServiceStatus> stop() const;

    // DeleteService: the registration goes, a running service is not stopped. On Linux the
    // unit is disabled, its file removed and systemd reloaded.
    core::Result<void> remove() const;

    void close();

  private:
    friend class ServiceManager;
#ifdef _WIN32
    explicit Service(ScHandle handle) : handle_(std::move(handle)) {}
    ScHandle handle_;
#else
    Service(SystemctlOptions systemctl, std::string unit)
        : systemctl_(std::move(systemctl)), unit_(std::move(unit)) {}
    core::Result<void> systemctl(std::vector<std::string> args) const;
    std::filesystem::path unit_file() const { return systemctl_.unit_folder / unit_; }
    SystemctlOptions systemctl_;
    std::string unit_;  // "name.service"
#endif
};

}  // namespace kavlion::platform
