#pragma once

#include <string_view>

#include "core/error_chain.hpp"
#include "desktop/service_status.hpp"

namespace kavlion::desktop {

class AppState;

// Installs, starts, stops or removes the service through an elevated run of this program, and
// answers the service's final status. Blocks its caller for as long as that takes: the
// dispatcher runs it on a thread of the shell runtime's blocking pool, which is not one of
// that runtime's workers, so it may block on tasks of shell_runtime() itself. The error is
// shown to the page in its full form.
core::Result<ServiceStatusText> service_action(AppState& state, std::string_view action);

}  // namespace kavlion::desktop
