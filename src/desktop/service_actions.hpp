#pragma once

#include <string_view>

#include "core/error_chain.hpp"
#include "desktop/service_status.hpp"

namespace kavlion::desktop {

class AppState;

// Installs, starts, stops or removes the service through an elevated run of this program, and
// answers the service's final status. Blocks its caller for as long as that takes; the
// dispatcher runs it on the blocking pool of the shell runtime. The error is shown to the
// page in its full form.
core::Result<ServiceStatusText> service_action(AppState& state, std::string_view action);

}  // namespace kavlion::desktop
