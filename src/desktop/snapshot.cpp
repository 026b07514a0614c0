/*
 * Builds what the page shows. build_snapshot pairs each stored rule, in list order, with its entry
 * in the runtime map, then adds the service status, the admin flag and the config directory.
 * to_json turns this into ordered JSON with a fixed key order. utf8_lossy makes the directory text
 * valid UTF-8 for JSON.
 */
#include "desktop/snapshot.hpp"

#include "desktop/app_state.hpp"
#include "platform/admin.hpp"
#include "platform/path_text.hpp"

namespace kavlion::desktop {

namespace {

using forwarder::RuleState;
using Json = nlohmann::ordered_json;

// Failed is reported without its message here. Any other state reads "stopped".
std::string status_name(const RuleState& state) {
    if (state.is<RuleState::Running>()) return "running";
    if (state.is<RuleState::Restarting>()) return "restarting";
    if (state.is<RuleState::Failed>()) return "failed";
    return "stopped";
}

// An absent text becomes JSON null, so the key is always present.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is
// ill-formed; `*valid_prefix` then tells how many of its bytes one U+FFFD stands for.
std::size_t sequence_length(std::string_view s, std::size_t* valid_prefix) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Continuation bytes default to 80..BF. Narrowing the second byte per lead byte excludes
    // overlong forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        *valid_prefix = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // Running past the end counts as out of range. For E2 82 followed by 'A', the check fails
        // at i=2, prefix is 2, the two bytes become one U+FFFD, and 'A' is kept.
        const bool in_range = i < s.size() && byte(i) >= (i == 1 ? low : 0x80) &&
                              byte(i) <= (i == 1 ? high : 0xBF);
        if (!in_range) {
            *valid_prefix = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Output grows beyond the input only where a one- or two-byte ill-formed part becomes three
    // bytes.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t prefix = 0;
        const std::size_t length = sequence_length(bytes, &prefix);
        if (length > 0) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(prefix);
        }
    }
    return out;
}

// Without a runtime entry, for example for a rule never started, the view reads stopped with no
// error and zero stats.
RuleView rule_view(const model::Rule& rule, const forwarder::RuleRuntime* entry) {
    RuleView view{
        .id = rule.id,
        .name = rule.name,
        .protocol = std::string(model::display(rule.protocol)),
        .listen = rule.listen.to_string(),
        .target = rule.target,
        .enabled = rule.enabled,
        .status = "stopped",
        .error = std::nullopt,
        .stats = {},
    };
    if (entry != nullptr) {
        view.status = status_name(entry->state);
        // An error is set only when the state carries a failure text.
        if (const auto* failure = entry->state.failure()) view.error = *failure;
        view.stats = entry->stats;
    }
    return view;
}

AppSnapshot build_snapshot(AppState& state) {
    // The list and the map are read one after the other, not under one lock. A rule with no entry
    // shows as stopped.
    const auto rules = state.rules_copy();
    const auto map = state.runtime_map();
    AppSnapshot snapshot;
    snapshot.rules.reserve(rules.size());
    for (const auto& rule : rules) {
        const auto it = map.find(rule.id);
        snapshot.rules.push_back(rule_view(rule, it == map.end() ? nullptr : &it->second));
    }
    snapshot.service_status = state.options.service_status();
    // Derived from the same status text, so the two fields always agree.
    snapshot.service_active = is_service_active(snapshot.service_status);
    snapshot.is_admin = platform::is_admin();
    snapshot.config_dir = utf8_lossy(platform::path_text(state.options.rules_dir()));
    return snapshot;
}

Json to_json(const RuleView& view) {
    Json stats = Json::object();
    stats["active_conns"] = view.stats.active_conns;
    stats["total_conns"] = view.stats.total_conns;
    stats["bytes_in"] = view.stats.bytes_in;
    stats["bytes_out"] = view.stats.bytes_out;
    stats["last_error"] = optional_text(view.stats.last_error);

    // ordered_json keeps insertion order, so the page receives the keys in exactly this order. The
    // id goes out as text.
    Json out = Json::object();
    out["id"] = view.id.to_string();
    out["name"] = view.name;
    out["protocol"] = view.protocol;
    out["listen"] = view.listen;
    out["target"] = view.target;
    out["enabled"] = view.enabled;
    out["status"] = view.status;
    out["error"] = optional_text(view.error);
    out["stats"] = std::move(stats);
    return out;
}

Json to_json(const AppSnapshot& snapshot) {
    Json rules = Json::array();
    for (const auto& view : snapshot.rules) rules.push_back(to_json(view));
    Json out = Json::object();
    out["rules"] = std::move(rules);
    out["service_status"] = snapshot.service_status;
    out["service_active"] = snapshot.service_active;
    out["is_admin"] = snapshot.is_admin;
    out["config_dir"] = snapshot.config_dir;
    return out;
}

}  // namespace kavlion::desktop
