#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/service_status.hpp"
#include "forwarder/runtime_map.hpp"
#include "model/rule.hpp"

namespace kavlion::desktop {

class AppState;

// One rule as the page sees it.
struct RuleView {
    model::RuleId id;
    std::string name;
    std::string protocol;  // the display label: "TCP", "UDP", "TCP+UDP"
    std::string listen;
    std::string target;
    bool enabled = false;
    std::string status;  // "running", "restarting", "failed" or "stopped"
    std::optional<std::string> error;  // the failure text of a failed rule
    forwarder::RuleStatsSnapshot stats;
};

// What app_snapshot answers.
struct AppSnapshot {
    std::vector<RuleView> rules;
    ServiceStatusText service_status;
    bool service_active = false;
    bool is_admin = false;
    std::string config_dir;
};

// The view of one rule given its entry in the published map (nullptr: none, so "stopped"
// with zero counters).
RuleView rule_view(const model::Rule& rule, const forwarder::RuleRuntime* entry);

// The rules with their published states, and a fresh answer from the service manager. The
// rule list and the published map are copied under their locks one after the other; the
// service and administrator questions are asked with no lock held.
AppSnapshot build_snapshot(AppState& state);

// The JSON forms: objects with the keys in field order, counters as exact integers, an
// absent text as null.
nlohmann::ordered_json to_json(const RuleView& view);
nlohmann::ordered_json to_json(const AppSnapshot& snapshot);

// UTF-8 text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kavlion::desktop
