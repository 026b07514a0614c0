#pragma once

#include <string>
#include <string_view>

#include "core/error_chain.hpp"
#include "platform/service_manager.hpp"

namespace kavlion::desktop {

// The service's state as the page sees it: "Stopped", "StartPending", "StopPending",
// "Running", "ContinuePending", "PausePending", "Paused", or "NotInstalled" whenever the state
// cannot be obtained. A plain text, passed on and compared byte for byte.
using ServiceStatusText = std::string;

// The state of the service, asked of the service manager afresh on every call (nothing is
// cached, nothing retried). Never fails and never logs. Blocks for the manager's calls.
ServiceStatusText query_service_status();

// The same for the named service, through a manager connection the caller opened (or failed
// to open: that too answers "NotInstalled"). The connection is closed before the query.
ServiceStatusText query_service_status(core::Result<platform::ServiceManager> manager,
                                       std::string_view service_name);

// Whether the service has taken over the forwarding, so that local rules must not start:
// true exactly for "Running", "StartPending", "StopPending", "PausePending" and "Paused".
bool is_service_active(std::string_view text);

}  // namespace kavlion::desktop
