#pragma once

#include <concepts>
#include <utility>
#include <variant>

#include "core/error_chain.hpp"
#include "model/rule.hpp"
#include "model/rule_id.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/unbounded_channel.hpp"

namespace kavlion::forwarder {

// A request to the forwarding manager, which executes them one at a time in the
// order they arrive.
struct ManagerCommand {
    // Starts the rule unless a rule with its id runs already.
    struct Start {
        model::Rule rule;
    };
    // Stops the rule if it runs; its state becomes Stopped.
    struct Stop {
        model::RuleId id;
    };
    // Stops the running instance with the rule's id, if any, and starts the rule.
    struct Restart {
        model::Rule rule;
    };
    // Stops the rule if it runs and forgets its state and last error.
    struct Remove {
        model::RuleId id;
    };
    // Stops every rule, marks every known rule Stopped, clears the errors, frees the
    // engine lock, then replies.
    struct StopAll {
        runtime::Oneshot<runtime::Unit>::Sender reply;
    };
    // Stops every rule, frees the engine lock and ends the manager.
    struct Shutdown {};

    using Value = std::variant<Start, Stop, Restart, Remove, StopAll, Shutdown>;

    template <typename C>
    requires std::constructible_from<Value, C&&> ManagerCommand(C&& command)
        : value(std::forward<C>(command)) {}

    Value value;
};

using CommandSender = runtime::UnboundedChannel<ManagerCommand>::Sender;
using CommandReceiver = runtime::UnboundedChannel<ManagerCommand>::Receiver;

// Sends without waiting; fails once the manager no longer receives commands.
inline core::Result<void> send_command(const CommandSender& sender, ManagerCommand command) {
    if (!sender.send(std::move(command))) return core::fail("channel closed");
    return {};
}

}  // namespace kavlion::forwarder
