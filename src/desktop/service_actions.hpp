#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/error_chain.hpp"
#include "desktop/elevated_run.hpp"
#include "desktop/service_status.hpp"
#include "desktop/service_wait.hpp"
#include "model/rule.hpp"

namespace kavlion::desktop {

class AppState;

// What a service action reaches besides the state: the elevated run and the limits of the
// wait after it. The program keeps the defaults; tests give a stand-in run and short limits.
struct ServiceActionOptions {
    std::function<core::Result<std::uint32_t>(std::string_view)> run_elevated =
        [](std::string_view argument) { return desktop::run_elevated(argument); };
    ServiceWaitLimits limits;
};

// Installs, uninstalls, starts or stops the service through an elevated run of this program
// with the action word, then watches the service and answers the status it saw last. "start"
// hands the forwarding over: the running local rules are noted and stopped first, and started
// again when the service does not come up. Runs on the shell runtime; the elevated run waits
// on its blocking pool. The error is shown to the page in its full form.
asio::awaitable<core::Result<ServiceStatusText>> service_action(std::string action,
                                                                AppState& state,
                                                                ServiceActionOptions options = {});

// Copies of the rules whose published state is running (or restarting), in list order.
std::vector<model::Rule> running_rules(AppState& state);

// Starts the noted rules locally again, each validated anew, unless the service counts as
// active after all. Failures are logged and skipped; never fails itself.
void restore_local_rules(AppState& state, const std::vector<model::Rule>& rules);

std::string service_not_running_error(const ServiceStatusText& status);

}  // namespace kavlion::desktop
