/*
 * Dispatches a front-end command by name to its handler and delivers its answer through the
 * responder. Synchronous handlers read their arguments through Args, call into the rule and
 * service code and answer at once. The two waiting ones, stop_all and service_action, are spawned
 * on the shell runtime through answer_once, which answers even when they throw. Every failure
 * becomes a string: an argument error names the key and the command, and a core::Result error is
 * rendered with full().
 */
#include "desktop/invoke.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/rule_commands.hpp"
#include "desktop/service_actions.hpp"
#include "desktop/shell_runtime.hpp"
#include "model/rule_input.hpp"

namespace kavlion::desktop {

namespace {

using Json = nlohmann::ordered_json;
template <typename T>
using Arg = std::expected<T, std::string>;

// Takes one argument out of the call by its key, read as its type.
class Args {
  public:
    // Keeps the command name and a reference to the JSON, so an Args must not outlive the call's
    // arguments.
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Arg<bool> boolean(std::string_view key) const {
        return read(key, [](const Json& v) -> Arg<bool> {
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return v.get<bool>();
        });
    }
    Arg<std::string> string(std::string_view key) const {
        return read(key, [](const Json& v) -> Arg<std::string> {
            if (!v.is_string()) return invalid_type(v, "a string");
            return v.get<std::string>();
        });
    }
    Arg<model::RuleId> rule_id(std::string_view key) const {
        return read(key, [](const Json& v) -> Arg<model::RuleId> {
            // The id must be a JSON string that RuleId::parse accepts; parse's own error follows a
            // fixed prefix.
            if (!v.is_string()) return invalid_type(v, "a formatted UUID string");
            auto id = model::RuleId::parse(v.get_ref<const std::string&>());
            if (!id) return std::unexpected("UUID parsing failed: " + id.error());
            return *id;
        });
    }
    Arg<model::RuleInput> rule_input(std::string_view key) const {
        // read_rule_input does its own type checks, so its error only gains the key and command
        // context.
        return read(key, [](const Json& v) { return model::read_rule_input(v); });
    }

  private:
    static std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected {}", model::describe_json_value(v), expected));
    }

    template <typename Reader>
    auto read(std::string_view key, Reader reader) const
        -> std::invoke_result_t<Reader&, const Json&> {
        // Arguments that are not an object, such as null or an array, count as a missing key
        // rather than being searched.
        const auto it = args_.is_object() ? args_.find(key) : args_.end();
        if (it == args_.end()) {
            // e.g. set_rule_running without "running" gives "invalid args `running` for command
            // `set_rule_running`: command set_rule_running missing required key running".
            return std::unexpected(
                fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                            key, command_));
        }
        auto value = reader(*it);
        if (!value) {
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: {}", key, command_, value.error()));
        }
        return value;
    }

    std::string_view command_;
    const Json& args_;
};

// A void success answers JSON null; a failure answers the whole error chain as text.
InvokeAnswer answer(const core::Result<void>& result) {
    if (!result) return std::unexpected(result.error().full());
    return Json(nullptr);
}

template <typename T>
InvokeAnswer answer(const core::Result<T>& result) {
    if (!result) return std::unexpected(result.error().full());
    return Json(*result);
}

template <typename T>
std::unexpected<std::string> refusal(Arg<T>& arg) {
    return std::unexpected(std::move(arg.error()));
}

InvokeAnswer app_snapshot(AppState& state, const Args&) {
    return to_json(build_snapshot(state));
}

InvokeAnswer app_logs(AppState& state, const Args&) {
    Json lines = Json::array();
    for (auto& line : state.logs->lines()) lines.push_back(std::move(line));
    return lines;
}

InvokeAnswer clear_logs(AppState& state, const Args&) {
    state.logs->clear();
    return Json(nullptr);
}

InvokeAnswer save_rule_command(AppState& state, const Args& args) {
    auto input = args.rule_input("input");
    if (!input) return refusal(input);
    auto saved = save_rule(*input, state);
    // Answers through to_json instead of answer, so the saved value is sent in its own JSON form.
    if (!saved) return std::unexpected(saved.error().full());
    return to_json(*saved);
}

InvokeAnswer delete_rule_command(AppState& state, const Args& args) {
    auto id = args.rule_id("id");
    if (!id) return refusal(id);
    return answer(delete_rule(*id, state));
}

// Both arguments are read before anything changes; the first missing or mistyped one becomes the
// refusal.
InvokeAnswer set_rule_running_command(AppState& state, const Args& args) {
    auto id = args.rule_id("id");
    if (!id) return refusal(id);
    auto running = args.boolean("running");
    if (!running) return refusal(running);
    return answer(set_rule_running(*id, *running, state));
}

InvokeAnswer start_all_command(AppState& state, const Args&) { return answer(start_all(state)); }

// Calls the status function from the options on each call, so each refresh queries again.
InvokeAnswer refresh_service_status(AppState& state, const Args&) {
    return Json(state.options.service_status());
}

// The two commands that wait run on the shell runtime; each answers when it is done.

asio::awaitable<InvokeAnswer> stop_all_task(AppState& state, Json) {
    const auto stopped = co_await stop_all(state);
    co_return answer(stopped);
}

asio::awaitable<InvokeAnswer> service_action_task(AppState& state, Json call_args) {
    // Reads its argument from the Json copy owned by the coroutine, since the caller's arguments
    // may be gone by the time the task runs.
    auto action = Args("service_action", call_args).string("action");
    if (!action) co_return refusal(action);
    auto acting = service_action(std::move(*action), state, state.options.service_actions);
    const auto status = co_await std::move(acting);
    co_return answer(status);
}

// The page's call stays open until answered, so a command that fails unexpectedly is
// answered too, with the failure's text.
asio::awaitable<void> answer_once(std::string_view name, asio::awaitable<InvokeAnswer> command,
                                  Responder respond) {
    InvokeAnswer outcome;
    try {
        outcome = co_await std::move(command);
    } catch (const std::exception& e) {
        outcome = std::unexpected(fmt::format("命令 {} 异常结束: {}", name, e.what()));
    } catch (...) {
        outcome = std::unexpected(fmt::format("命令 {} 异常结束", name));
    }
    // Called after the try, so it runs once with either the result or the failure text.
    respond(std::move(outcome));
}

using Synchronous = InvokeAnswer (*)(AppState&, const Args&);
using Waiting = asio::awaitable<InvokeAnswer> (*)(AppState&, Json);

// In the table each entry sets exactly one of run and task; task marks a command that must be
// awaited.
struct Command {
    std::string_view name;
    Synchronous run = nullptr;
    Waiting task = nullptr;
};

// The array size equals the entry count; a new command needs both an entry and a larger size.
constexpr std::array<Command, 10> COMMANDS = {{
    {"app_snapshot", app_snapshot},
    {"app_logs", app_logs},
    {"clear_logs", clear_logs},
    {"save_rule", save_rule_command},
    {"delete_rule", delete_rule_command},
    {"set_rule_running", set_rule_running_command},
    {"start_all", start_all_command},
    {"stop_all", nullptr, stop_all_task},
    {"refresh_service_status", refresh_service_status},
    {"service_action", nullptr, service_action_task},
}};

}  // namespace

void handle_invoke(AppState& state, std::string_view command, const nlohmann::ordered_json& args,
                   Responder respond) {
    // Names are matched byte for byte: no other spelling of a name is looked up.
    const auto it = std::ranges::find(COMMANDS, command, &Command::name);
    // Unknown names are answered with an error rather than dropped, since the page waits for every
    // call.
    if (it == COMMANDS.end()) {
        respond(std::unexpected(fmt::format("Command {} not found", command)));
        return;
    }
    if (it->task != nullptr) {
        // Building the task copies args into it; spawning lets handle_invoke return before the
        // command finishes.
        shell_runtime().spawn(answer_once(it->name, it->task(state, args), std::move(respond)));
        return;
    }
    // Synchronous commands answer before handle_invoke returns.
    respond(it->run(state, Args(it->name, args)));
}

}  // namespace kavlion::desktop
