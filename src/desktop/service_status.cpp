/*
 * Turns the service manager's answer into the status text the page compares. query_service_status
 * connects, opens the service with query rights, reads its current state and maps it to one of
 * seven names. Any failed step yields "NotInstalled". is_service_active decides from that text
 * alone whether local rules must stay stopped.
 */
#include "desktop/service_status.hpp"

#include "model/service_name.hpp"

namespace kavlion::desktop {

namespace {

using platform::ServiceState;

ServiceStatusText status_text(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped:
            return "Stopped";
        case ServiceState::StartPending:
            return "StartPending";
        case ServiceState::StopPending:
            return "StopPending";
        case ServiceState::Running:
            return "Running";
        case ServiceState::ContinuePending:
            return "ContinuePending";
        case ServiceState::PausePending:
            return "PausePending";
        case ServiceState::Paused:
            return "Paused";
    }
    // Reached only for a value outside the seven enumerators, since every case returns.
    return "NotInstalled";  // a number outside the seven states
}

}  // namespace

ServiceStatusText query_service_status() {
    return query_service_status(platform::ServiceManager::open(platform::ManagerAccess::Connect),
                                model::SERVICE_NAME);
}

ServiceStatusText query_service_status(core::Result<platform::ServiceManager> manager,
                                       std::string_view service_name) {
    if (!manager) return "NotInstalled";
    auto service = manager->open_service(service_name, platform::ServiceAccess::QueryStatus);
    // The manager is needed only to open the service; it is closed whether that worked or not.
    manager->close();
    if (!service) return "NotInstalled";
    const auto status = service->query_status();
    // Closed before the status is checked, so the handle is released on both outcomes.
    service->close();
    if (!status) return "NotInstalled";
    return status_text(status->current_state);
}

// "Stopped", "ContinuePending", "NotInstalled" and any other text count as inactive.
bool is_service_active(std::string_view text) {
    return text == "Running" || text == "StartPending" || text == "StopPending" ||
           text == "PausePending" || text == "Paused";
}

}  // namespace kavlion::desktop
