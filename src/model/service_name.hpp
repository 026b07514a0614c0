#pragma once

#include <string_view>

namespace kavlion::model {

// The name under which the service is registered with the service manager: what the desktop
// application queries and what the service command line installs, starts, stops and removes.
inline constexpr std::string_view SERVICE_NAME = "KavlionService";

}  // namespace kavlion::model
