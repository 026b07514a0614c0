#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"

// The service side of the service manager: the dispatcher that runs a service's entry on a
// thread of its own, the registration of its control handler, and its status reports. On
// Windows these are StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and
// SetServiceStatus. On Linux the process is run by systemd: the reports become sd_notify
// datagrams on $NOTIFY_SOCKET, SIGTERM and SIGINT become the Stop control, and the last
// reported exit code becomes the process's exit status. One service per process.

namespace kavlion::platform {

// The values of the status record with their Windows numbers (the Windows headers define
// the usual names as macros, hence names of our own).
inline constexpr std::uint32_t OWN_PROCESS_SERVICE_TYPE = 0x10;
inline constexpr std::uint32_t STATE_STOPPED = 1;
inline constexpr std::uint32_t STATE_START_PENDING = 2;
inline constexpr std::uint32_t STATE_STOP_PENDING = 3;
inline constexpr std::uint32_t STATE_RUNNING = 4;
inline constexpr std::uint32_t ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_PAUSE = 2;
inline constexpr std::uint32_t CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t WIN32_NO_ERROR = 0;
inline constexpr std::uint32_t WIN32_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t WIN32_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t WIN32_SERVICE_SPECIFIC_ERROR = 1066;

// The fields of SERVICE_STATUS, in its order.
struct ServiceStatusRecord {
    std::uint32_t service_type = OWN_PROCESS_SERVICE_TYPE;
    std::uint32_t current_state = STATE_STOPPED;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;  // milliseconds

    friend bool operator==(const ServiceStatusRecord&, const ServiceStatusRecord&) = default;
};

// The service's entry: the argument count and the arguments as NUL-terminated UTF-16 texts,
// the service name first.
using ServiceMainFunction = void (*)(std::uint32_t argc, char16_t** argv);

// A control handler: control code, event type, event data, the context given at
// registration; returns the answer (a Win32 error code).
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                                void* event_data, void* context);

struct ServiceStatusHandle {
    void* value = nullptr;
};

// Runs the dispatcher on the calling thread with one service, `name`, whose entry runs on a
// thread of the dispatcher's own; returns once the service has stopped, with the exit status
// the process should end with (always 0 on Windows, where the reports carry the codes).
// Fails with the system's error: outside the service manager with error 1063.
core::Result<int> start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction entry);

// Registers the handler of the dispatcher's service; the dispatcher calls it on its own
// (the main) thread. Fails with the system's error.
core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                                ServiceControlHandler handler,
                                                                void* context);

// Hands one status report to the service manager. Fails with the system's error.
core::Result<void> set_service_status(ServiceStatusHandle handle,
                                      const ServiceStatusRecord& status);

#ifndef _WIN32
// The sd_notify text of a report (exposed for tests): READY=1 for running, STOPPING=1 for
// stop pending, EXTEND_TIMEOUT_USEC from a wait hint, and a short STATUS= text.
std::string notify_message(const ServiceStatusRecord& status);
#endif

}  // namespace kavlion::platform
