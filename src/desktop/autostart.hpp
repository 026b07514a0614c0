#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "model/rule.hpp"

namespace kavlion::desktop {

// The automatic start of desktop start-up: unless the service status counts as active, every
// enabled rule, in file order, is validated and handed to `start` (an invalid one is logged
// as an error and skipped). Disabled rules are neither validated nor logged. Only queues the
// starts; the forwarding manager carries them out.
void start_enabled_rules(const std::vector<model::Rule>& rules, std::string_view service_status,
                         const std::function<void(const model::Rule&)>& start);

}  // namespace kavlion::desktop
