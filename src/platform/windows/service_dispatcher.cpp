/*
 * Connects the portable service code to the Windows service control manager.
 * start_service_ctrl_dispatcher stores the entry in a global and gives the system a one-service
 * table, and service_entry_trampoline then forwards each start to that entry with UTF-16
 * arguments. register_service_ctrl_handler stores the handler and its context in handler_slot and
 * passes the slot's address to the system, and control_trampoline reads them back on every
 * control. set_service_status copies the portable record field by field into SERVICE_STATUS.
 */
#include "platform/service_dispatcher.hpp"

#include <windows.h>

#include <string>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace kavlion::platform {

namespace {

// The system calls back through WINAPI functions with DWORD arguments; these trampolines
// carry the calls to the portable entry and handler. One service per process, so one slot
// each; the handler's slot lives as long as the process, since the service manager may call
// it until the process ends.
ServiceMainFunction service_entry = nullptr;

struct HandlerSlot {
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
};
HandlerSlot handler_slot;

void WINAPI service_entry_trampoline(DWORD argc, LPWSTR* argv) {
    service_entry(static_cast<std::uint32_t>(argc), reinterpret_cast<char16_t**>(argv));
}

DWORD WINAPI control_trampoline(DWORD control, DWORD event_type, LPVOID event_data,
                                LPVOID context) {
    const auto* slot = static_cast<const HandlerSlot*>(context);
    return slot->handler(control, event_type, event_data, slot->context);
}

core::Result<std::wstring> wide_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return core::fail("service name contains a nul byte");
    }
    const auto wide = core::utf8_to_utf16(name);
    if (!wide) return core::fail("service name is not valid UTF-8");
    return std::wstring(wide->begin(), wide->end());
}

}  // namespace

core::Result<int> start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction entry) {
    auto wide = wide_name(name);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // The entry is stored before the dispatcher starts, because the system may call the trampoline
    // on its own thread as soon as StartServiceCtrlDispatcherW runs. That call blocks until the
    // service stops.
    service_entry = entry;
    // The table ends with a null entry and points into wide. This holds up because wide lives
    // until this function returns, and the dispatcher call blocks inside it.
    SERVICE_TABLE_ENTRYW table[] = {{wide->data(), service_entry_trampoline}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return core::fail(last_os_error_text());
    return 0;
}

core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                                ServiceControlHandler handler,
                                                                void* context) {
    auto wide = wide_name(name);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // There is only one slot, so a second registration replaces the handler and context that
    // control_trampoline reads.
    handler_slot = HandlerSlot{handler, context};
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(wide->c_str(), control_trampoline, &handler_slot);
    if (handle == nullptr) return core::fail(last_os_error_text());
    return ServiceStatusHandle{reinterpret_cast<void*>(handle)};
}

core::Result<void> set_service_status(ServiceStatusHandle handle,
                                      const ServiceStatusRecord& status) {
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint;
    if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &record)) {
        return core::fail(last_os_error_text());
    }
    return {};
}

}  // namespace kavlion::platform
