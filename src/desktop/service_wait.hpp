#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio.hpp>

#include "desktop/service_status.hpp"

namespace kavlion::desktop {

// How long the service is watched after a successful elevated run of "start".
inline constexpr std::chrono::milliseconds SERVICE_START_TIMEOUT{35000};
// The same after "stop" (and the never-used limit of "install" and "uninstall").
inline constexpr std::chrono::milliseconds SERVICE_WAIT_TIMEOUT{15000};
// The pause between the end of one status query and the start of the next.
inline constexpr std::chrono::milliseconds SERVICE_POLL_INTERVAL{250};

struct ServiceWaitLimits {
    std::chrono::milliseconds start_timeout = SERVICE_START_TIMEOUT;
    std::chrono::milliseconds wait_timeout = SERVICE_WAIT_TIMEOUT;
    std::chrono::milliseconds poll_interval = SERVICE_POLL_INTERVAL;
};

using ServiceStatusSource = std::function<ServiceStatusText()>;

// Watches the service after the elevated run of `action` succeeded and answers the status it
// saw last: for "start" until it reads "Running", for "stop" until it no longer counts as
// active, for the other actions after one query; at most until the action's limit has passed
// (the query that finds the limit passed is answered as it is). A service that falls back to
// "Stopped" while starting does not end the wait early. The queries block the calling thread.
asio::awaitable<ServiceStatusText> wait_for_service_state(std::string action,
                                                          ServiceStatusSource query,
                                                          ServiceWaitLimits limits = {});

}  // namespace kavlion::desktop
