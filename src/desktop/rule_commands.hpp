#pragma once

#include <chrono>

#include <asio.hpp>

#include "core/error_chain.hpp"
#include "desktop/snapshot.hpp"
#include "model/rule.hpp"

namespace kavlion::desktop {

class AppState;

// The commands with which the page changes the rule list and the running set. Each error is
// one message, the text the page shows. None but the two stops waits for the manager: the
// page sees the outcome in its next snapshot.

// Refuses while the service has taken over the forwarding.
core::Result<void> ensure_service_inactive(AppState& state);

// Validates the input, writes the list with the rule in it to the rules file, then keeps that
// list; a rule that was running is restarted with its new settings, no other is started.
core::Result<RuleView> save_rule(const model::RuleInput& input, AppState& state);

// Removes the rule from the rules file and the list, and from the manager.
core::Result<void> delete_rule(const model::RuleId& id, AppState& state);

// Starts or stops one rule; changes neither the file nor `enabled`.
core::Result<void> set_rule_running(const model::RuleId& id, bool running, AppState& state);

// Starts every rule of the list, enabled or not, once all of them are valid.
core::Result<void> start_all(AppState& state);

// Asks the manager to stop every rule and waits for its confirmation, at most
// `options.stop_all_timeout` from the moment the request was sent.
asio::awaitable<core::Result<void>> stop_local_forwarding(AppState& state);

// The command: stop_local_forwarding, allowed also while the service is active.
asio::awaitable<core::Result<void>> stop_all(AppState& state);

}  // namespace kavlion::desktop
