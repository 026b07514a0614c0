#include "desktop/service_actions.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/rule_commands.hpp"
#include "desktop/shell_runtime.hpp"
#include "forwarder/manager_command.hpp"
#include "log/log.hpp"
#include "model/validate_rule.hpp"

namespace kavlion::desktop {

namespace {

constexpr std::string_view LOG_TARGET = "kavlion::desktop";

bool is_service_action(std::string_view action) {
    return action == "start" || action == "stop" || action == "install" || action == "uninstall";
}

// The elevated run as a job of the blocking pool. A job that ends by an exception fails with
// its text instead of taking the pool thread, and the command's answer, with it.
core::Result<std::uint32_t> elevated_job(
    const std::function<core::Result<std::uint32_t>(std::string_view)>& run,
    const std::string& action) {
    try {
        return run(action);
    } catch (const std::exception& e) {
        return core::fail(fmt::format("管理员命令的后台任务异常结束: {}", e.what()));
    } catch (...) {
        return core::fail("管理员命令的后台任务异常结束");
    }
}

}  // namespace

std::string service_not_running_error(const ServiceStatusText& status) {
    return fmt::format("服务未能进入运行状态（当前状态：{}）", status);
}

std::vector<model::Rule> running_rules(AppState& state) {
    const auto map = state.runtime_map();
    auto rules = state.rules_copy();
    std::erase_if(rules, [&map](const model::Rule& rule) {
        const auto it = map.find(rule.id);
        return it == map.end() || !(it->second.state.is<forwarder::RuleState::Running>() ||
                                    it->second.state.is<forwarder::RuleState::Restarting>());
    });
    return rules;
}

void restore_local_rules(AppState& state, const std::vector<model::Rule>& rules) {
    if (rules.empty()) return;
    // The service may have taken over after all; then the ports are its.
    if (is_service_active(state.options.service_status())) return;
    for (const auto& rule : rules) {
        if (auto message = model::validate_rule(rule)) {
            log::error(LOG_TARGET, "无法恢复规则 {}: {}", rule.name, *message);
            continue;
        }
        if (auto sent = state.send(forwarder::ManagerCommand::Start{rule}); !sent) {
            log::error(LOG_TARGET, "发送规则恢复命令失败: {}", sent.error().short_text());
        }
    }
}

namespace {

// Steps of an action after the noting, up to the final status. Every failure comes back as
// an error, on which the caller restores the noted rules.
asio::awaitable<core::Result<ServiceStatusText>> act(const std::string& action, AppState& state,
                                                     const ServiceActionOptions& options) {
    if (action == "start") {
        // One process forwards at a time: the service can only take over once the local
        // rules have stopped and the engine lock is free.
        auto stopping = stop_local_forwarding(state);
        auto stopped = co_await std::move(stopping);
        if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    }

    auto job = [run = options.run_elevated, action] { return elevated_job(run, action); };
    auto launching = shell_runtime().run_blocking(std::move(job));
    auto launched = co_await std::move(launching);
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    const auto& exit_code = *launched;
    if (!exit_code) co_return std::unexpected(exit_code.error());
    if (*exit_code != 0) co_return core::fail(fmt::format("命令退出码为 {}", *exit_code));

    auto waiting = wait_for_service_state(action, state.options.service_status, options.limits);
    auto status = co_await std::move(waiting);
    // Still "StartPending" at the limit counts as active: the service is on its way, and
    // local rules started now would take its ports.
    if (action == "start" && !is_service_active(status)) {
        co_return core::fail(service_not_running_error(status));
    }
    co_return status;
}

}  // namespace

asio::awaitable<core::Result<ServiceStatusText>> service_action(std::string action,
                                                                AppState& state,
                                                                ServiceActionOptions options) {
    if (!is_service_action(action)) co_return core::fail("不支持的服务操作");

    // Only "start" notes rules, so only its failures start anything again.
    std::vector<model::Rule> noted;
    if (action == "start") noted = running_rules(state);
    core::Result<ServiceStatusText> outcome;
    try {
        auto acting = act(action, state, options);
        outcome = co_await std::move(acting);
    } catch (const std::exception& e) {
        outcome = core::fail(fmt::format("服务操作异常结束: {}", e.what()));
    } catch (...) {
        outcome = core::fail("服务操作异常结束");
    }
    if (!outcome) restore_local_rules(state, noted);
    co_return outcome;
}

}  // namespace kavlion::desktop
