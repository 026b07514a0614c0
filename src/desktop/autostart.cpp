/*
 * Unless is_service_active says the service holds the forwarding, goes through the rules in order,
 * skips disabled ones, logs those for which model::validate_rule returns a message, and passes the
 * rest to start.
 */
#include "desktop/autostart.hpp"

#include "desktop/service_status.hpp"
#include "log/log.hpp"
#include "model/validate_rule.hpp"

namespace kavlion::desktop {

void start_enabled_rules(const std::vector<model::Rule>& rules, std::string_view service_status,
                         const std::function<void(const model::Rule&)>& start) {
    // The service has the forwarding: local rules stay stopped.
    if (is_service_active(service_status)) return;
    for (const model::Rule& rule : rules) {
        if (!rule.enabled) continue;
        if (auto message = model::validate_rule(rule)) {
            log::error("kavlion::desktop", "规则 {} 校验失败: {}", rule.name, *message);
            continue;
        }
        start(rule);
    }
}

}  // namespace kavlion::desktop
