/*
 * Implements the page's rule commands. Each command first refuses while the service is active,
 * except stopping. Commands that change rules work on a copy of the shared list under its lock,
 * write the rules file, and only then replace the list in memory. After that they tell the
 * forwarding manager what to run through state.send. save_rule reads the runtime map before
 * changing anything, so it knows whether to restart. stop_local_forwarding, and stop_all through
 * it, are the only commands that wait: they wait on a oneshot reply from the manager, bounded by
 * the configured timeout.
 */
#include "desktop/rule_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/app_state.hpp"
#include "model/rules_file.hpp"
#include "model/socket_address.hpp"
#include "model/validate_rule.hpp"
#include "runtime/oneshot.hpp"

namespace kavlion::desktop {

namespace {

using forwarder::ManagerCommand;
using forwarder::RuleState;

// The page's placeholder name. A rule saved with it, or with no name, gets a generated name in
// rule_from_input.
constexpr std::string_view NEW_RULE_NAME = "新规则";

// Flattens the whole error chain into the one message the page shows, after the save-failure
// prefix.
std::unexpected<core::ErrorChain> save_failed(const core::ErrorChain& error) {
    return core::fail(fmt::format("保存配置失败: {}", error.full()));
}

// A missing entry, or any state other than Running or Restarting, counts as not running.
bool counts_as_running(const forwarder::RuntimeMap& map, const model::RuleId& id) {
    const auto it = map.find(id);
    return it != map.end() &&
           (it->second.state.is<RuleState::Running>() || it->second.state.is<RuleState::Restarting>());
}

// The rule the input describes, or the message that refuses it.
core::Result<model::Rule> rule_from_input(const model::RuleInput& input) {
    // An input with an id keeps it, so save_rule replaces the stored rule with that id; an input
    // without one gets a fresh id and becomes a new rule.
    model::Rule rule;
    if (input.id) {
        rule.id = *input.id;
    } else {
        auto id = model::RuleId::generate();
        if (!id) return std::unexpected(std::move(id.error()));
        rule.id = *id;
    }
    // Any parse failure of the trimmed listen text gives the same format message, whatever the
    // cause.
    const auto listen = model::parse_socket_address_v4(core::trim_unicode(input.listen));
    if (!listen) return core::fail("监听地址格式应为 IPv4:端口，例如 0.0.0.0:8080");
    rule.listen = *listen;
    rule.protocol = input.protocol;
    rule.target = std::string(core::trim_unicode(input.target));
    rule.name = std::string(core::trim_unicode(input.name));
    if (rule.name.empty() || rule.name == NEW_RULE_NAME) {
        rule.name = fmt::format("{}-{} => {}", model::display(rule.protocol), rule.listen.port,
                                rule.target);
    }
    rule.enabled = input.enabled;
    // Validation runs on the finished rule, so it sees the trimmed texts and the generated name.
    if (auto message = model::validate_rule(rule)) return core::fail(std::move(*message));
    return rule;
}

}  // namespace

core::Result<void> ensure_service_inactive(AppState& state) {
    if (is_service_active(state.options.service_status())) {
        return core::fail("Windows 服务正在运行，请先停止服务再操作本地转发规则");
    }
    return {};
}

core::Result<RuleView> save_rule(const model::RuleInput& input, AppState& state) {
    if (auto guard = ensure_service_inactive(state); !guard) {
        return std::unexpected(std::move(guard.error()));
    }
    auto built = rule_from_input(input);
    if (!built) return std::unexpected(std::move(built.error()));
    const model::Rule& rule = *built;
    // Read before the list changes. A freshly generated id has no runtime entry, so a new rule is
    // never started here.
    const bool was_running = counts_as_running(state.runtime_map(), rule.id);
    {
        // Held through the write, so that the file and the list change together.
        auto rules = state.rules.lock();
        // Works on a copy: if save_rules fails, the early return leaves the stored list untouched,
        // so memory and file stay in agreement.
        auto updated = *rules;
        // A matching id is replaced in place and keeps its position in the list; otherwise the
        // rule goes at the end.
        const auto same = std::ranges::find(updated, rule.id, &model::Rule::id);
        if (same != updated.end()) {
            *same = rule;
        } else {
            updated.push_back(rule);
        }
        if (auto saved = model::save_rules(state.options.rules_dir(), updated); !saved) {
            return save_failed(saved.error());
        }
        *rules = std::move(updated);
    }
    // Sent after the lock is released. If the send fails, the file and list already hold the new
    // rule, and only the error is returned.
    if (was_running) {
        auto sent = state.send(ManagerCommand::Restart{rule});
        if (!sent) return std::unexpected(std::move(sent.error()));
    }
    // Answered from a fresh snapshot, so the view carries the rule's current runtime status and
    // stats.
    auto snapshot = build_snapshot(state);
    const auto view = std::ranges::find(snapshot.rules, rule.id, &RuleView::id);
    // Only save_rule and delete_rule change the list, one at a time, so the rule is there; should
    // it not be, its stored form is still the truthful answer.
    if (view == snapshot.rules.end()) return rule_view(rule, nullptr);
    return std::move(*view);
}

core::Result<void> delete_rule(const model::RuleId& id, AppState& state) {
    if (auto guard = ensure_service_inactive(state); !guard) return guard;
    // Held until Remove is sent, so that a rule cannot be saved again between the two.
    auto rules = state.rules.lock();
    auto updated = *rules;
    // An id that is not in the list is no error: nothing is written and nothing is sent.
    if (std::erase_if(updated, [&](const model::Rule& r) { return r.id == id; }) == 0) return {};
    if (auto saved = model::save_rules(state.options.rules_dir(), updated); !saved) {
        return save_failed(saved.error());
    }
    *rules = std::move(updated);
    // Remove is sent only after the file write succeeded, so a failed write leaves the rule both
    // stored and running.
    return state.send(ManagerCommand::Remove{id});
}

core::Result<void> set_rule_running(const model::RuleId& id, bool running, AppState& state) {
    // Stopping stays allowed while the service forwards.
    if (running) {
        if (auto guard = ensure_service_inactive(state); !guard) return guard;
    }
    std::optional<model::Rule> rule;
    {
        auto rules = state.rules.lock();
        const auto it = std::ranges::find(*rules, id, &model::Rule::id);
        // The rule is copied under the lock, and the lock is released before anything is sent.
        if (it != rules->end()) rule = *it;
    }
    if (!rule) return core::fail("规则不存在");
    // Stop is sent whatever the rule's current runtime state.
    if (!running) return state.send(ManagerCommand::Stop{id});
    // The stored rule is validated again, so an invalid one answers with its validation message
    // instead of reaching the manager.
    if (auto message = model::validate_rule(*rule)) return core::fail(std::move(*message));
    return state.send(ManagerCommand::Start{std::move(*rule)});
}

core::Result<void> start_all(AppState& state) {
    if (auto guard = ensure_service_inactive(state); !guard) return guard;
    // All rules are validated before any is sent, so one invalid rule means none starts. The
    // message is "name: message".
    auto rules = state.rules_copy();
    for (const auto& rule : rules) {
        if (auto message = model::validate_rule(rule)) {
            return core::fail(fmt::format("{}: {}", rule.name, *message));
        }
    }
    for (auto& rule : rules) {
        // A failed send ends the loop; rules already sent stay started.
        if (auto sent = state.send(ManagerCommand::Start{std::move(rule)}); !sent) return sent;
    }
    return {};
}

asio::awaitable<core::Result<void>> stop_local_forwarding(AppState& state) {
    // The reply half travels inside the StopAll command; the replied half is awaited here.
    auto [reply, replied] = runtime::Oneshot<runtime::Unit>::create();
    if (auto sent = state.send(ManagerCommand::StopAll{std::move(reply)}); !sent) co_return sent;
    const auto timeout = state.options.stop_all_timeout;
    // Taken after the send, so the limit counts from the moment of the request.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The wait consumes the reply only at its end, so a reply that comes together with the
    // deadline still counts.
    auto wait = replied.receive_for(timeout);
    const auto confirmed = co_await std::move(wait);
    if (confirmed) co_return core::Result<void>{};
    // A failed wait that ends before the deadline is not a timeout, so it reports the missing
    // confirmation. At or after the deadline it reports the timeout.
    if (std::chrono::steady_clock::now() < deadline) co_return core::fail("转发管理器未确认停止");
    co_return core::fail("等待本地转发停止超时");
}

asio::awaitable<core::Result<void>> stop_all(AppState& state) {
    // Deliberately has no service guard, so local forwarding can always be stopped.
    co_return co_await stop_local_forwarding(state);
}

}  // namespace kavlion::desktop
