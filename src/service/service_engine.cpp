/*
 * Starts the service's forwarding by sending each enabled rule to a manager task as a Start
 * command. wait_for_rules then inspects the latest published runtime map, waking through
 * service_start_select, until every kept rule is Running, and renews the START_PENDING report on
 * each tick. Both share one StartWait: `seen` is the map inspected last, and `next_tick` advances
 * only when a tick is served. On any failure stop_forwarder_manager ends the manager before the
 * error is returned; block_on_service_start drives the whole start from the calling thread.
 */
#include "service/service_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <string>
#include <system_error>

#include "log/log.hpp"
#include "service/service_log.hpp"

namespace kavlion::service {

namespace {

using Clock = std::chrono::steady_clock;

// Puts the separator only between texts: {"a", "b"} with "; " gives "a; b", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

// How the runtime describes a task that did not return normally.
std::string task_failure_text(const std::exception_ptr& error) {
    try {
        // Rethrows so that the exception's type picks the text; asio's operation_aborted reads as
        // a cancellation rather than a failure.
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return "task was cancelled";
        return fmt::format("task failed: {}", e.what());
    } catch (const std::exception& e) {
        return fmt::format("task failed: {}", e.what());
    } catch (...) {
        return "task failed";
    }
}

// Looks at the latest map until every kept rule runs, one fails, the manager ends, a
// progress report fails or the deadline passes.
asio::awaitable<core::Result<void>> wait_for_rules(const std::vector<model::Rule>& kept,
                                                   forwarder::RuntimeReceiver& published,
                                                   StatusReporter& status,
                                                   const ServiceEngineOptions& options) {
    const auto start = Clock::now();
    StartWait wait{start + options.rules_start_timeout,
                   // The ticker's first tick completes at once and is taken here, so the
                   // first progress report comes one interval later.
                   start + options.start_progress_interval, options.start_progress_interval,
                   nullptr, std::minstd_rand(std::random_device{}())};
    // The host's first START_PENDING report carries check point 1, so the reports sent here
    // continue from 2.
    std::uint32_t check_point = 1;
    while (true) {
        std::vector<std::string> failures;
        bool pending = false;
        // service_start_select compares the published map against wait.seen, so storing the map
        // inspected here is what lets it tell a newer one.
        wait.seen = published.borrow_and_mark();
        for (const auto& rule : kept) {
            const auto entry = wait.seen->find(rule.id);
            // A rule missing from the map has not been taken up yet; like any state other than a
            // failure or Running, it counts as pending.
            if (entry == wait.seen->end()) {
                pending = true;
            } else if (const std::string* text = entry->second.state.failure()) {
                failures.push_back(fmt::format("{}: {}", rule.name, *text));
            } else if (!entry->second.state.is<forwarder::RuleState::Running>()) {
                pending = true;
            }
        }
        // A failure ends the start at once, even while other rules are still pending.
        if (!failures.empty()) co_return core::fail("服务规则启动失败: " + join(failures, "; "));
        if (!pending) co_return core::Result<void>{};

        const StartEvent event = co_await service_start_select(wait, published);
        switch (event) {
            case StartEvent::MapChanged:
                break;
            case StartEvent::MapClosed:
                co_return core::fail("转发管理器在服务启动期间意外退出");
            case StartEvent::Deadline:
                co_return core::fail(fmt::format("等待 {} 条服务规则启动超时", kept.size()));
            case StartEvent::Tick: {
                // Saturates at the uint32 maximum instead of wrapping back to zero.
                if (check_point < std::numeric_limits<std::uint32_t>::max()) ++check_point;
                auto reported =
                    report_service_status(status, platform::STATE_START_PENDING, false, 0,
                                          check_point, START_PROGRESS_WAIT_HINT_SECONDS);
                // A failed report ends the wait; start_service_rules then stops the manager.
                if (!reported) co_return std::unexpected(std::move(reported.error()));
                break;
            }
        }
    }
}

}  // namespace

std::vector<model::Rule> retain_enabled_rules(std::vector<model::Rule> rules) {
    // Removes disabled rules in place and keeps the others in their order.
    std::erase_if(rules, [](const model::Rule& rule) { return !rule.enabled; });
    return rules;
}

asio::awaitable<StartEvent> service_start_select(StartWait& wait,
                                                 forwarder::RuntimeReceiver& published) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        const auto now = Clock::now();
        // This compares the map pointers, so any different map object counts as newer, even one
        // with equal contents.
        const bool newer = published.borrow() != wait.seen;
        const bool map_ready = newer || published.closed();
        const bool tick_ready = now >= wait.next_tick;
        const bool deadline_ready = now >= wait.deadline;
        // The random starting branch keeps a source that stays ready, such as a closed channel or
        // an overdue tick, from starving the others. For example, first = 2 looks at the deadline,
        // then the map, then the tick.
        const int first = std::uniform_int_distribution<int>(0, 2)(wait.random);
        for (int i = 0; i < 3; ++i) {
            switch ((first + i) % 3) {
                case 0:
                    // A newer map is reported before a close, so the last map is inspected before
                    // MapClosed ends the start.
                    if (map_ready) co_return newer ? StartEvent::MapChanged : StartEvent::MapClosed;
                    break;
                case 1:
                    if (tick_ready) {
                        // Ticks missed while busy come one after another until caught up.
                        wait.next_tick += wait.interval;
                        co_return StartEvent::Tick;
                    }
                    break;
                default:
                    if (deadline_ready) co_return StartEvent::Deadline;
                    break;
            }
        }
        // Nothing ready: sleep until the map changes or the next time-based source is due.
        // The change wait consumes nothing the loop above relies on: it compares maps itself.
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::min(wait.next_tick, wait.deadline));
        auto wait_map = [&published]() -> asio::awaitable<bool> {
            co_return co_await published.changed();
        };
        auto wait_timer = [&timer]() -> asio::awaitable<void> {
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        };
        // The || operator cancels whichever wait loses, and the loop re-checks every source
        // instead of trusting which side won; as_tuple keeps the timer's cancellation from
        // throwing.
        co_await (wait_map() || wait_timer());
    }
}

asio::awaitable<core::Result<ServiceEngine>> start_service_rules(
    runtime::Runtime& rt, std::vector<model::Rule> rules, StatusReporter& status,
    const ServiceEngineOptions& options) {
    const std::vector<model::Rule> kept = retain_enabled_rules(std::move(rules));

    // Commands queue without limit, while the map channel holds only the newest map and starts
    // from an empty one.
    auto command_channel = runtime::UnboundedChannel<forwarder::ManagerCommand>::create();
    auto map_channel = runtime::LatestChannel<forwarder::RuntimeMap>::create({});
    forwarder::CommandSender commands = std::move(command_channel.first);
    forwarder::RuntimeReceiver published = std::move(map_channel.second);
    // A spawner from the options replaces the real manager; either one gets the command receiver
    // and the map sender.
    runtime::TaskHandle<void> manager =
        options.spawn_manager ? options.spawn_manager(rt, std::move(command_channel.second),
                                                      std::move(map_channel.first))
                              : forwarder::spawn_manager(rt, std::move(command_channel.second),
                                                         std::move(map_channel.first));

    for (const auto& rule : kept) {
        auto sent = forwarder::send_command(commands, forwarder::ManagerCommand::Start{rule});
        // The manager already exists here, so a failed send stops it before the error is returned,
        // and no task outlives the failed start.
        if (!sent) {
            const std::string text = sent.error().full();
            co_await stop_forwarder_manager(commands, manager, options.manager_exit_timeout);
            co_return core::fail(fmt::format("发送服务规则启动命令失败: {}", text));
        }
    }
    // With no enabled rule there is nothing to wait for, so the engine is handed over at once and
    // no progress is reported.
    if (kept.empty()) co_return ServiceEngine{std::move(commands), std::move(manager)};

    auto waited = co_await wait_for_rules(kept, published, status, options);
    if (!waited) {
        // Only the start's own error is returned; a cleanup failure is only logged.
        auto cleaned =
            co_await stop_forwarder_manager(commands, manager, options.manager_exit_timeout);
        if (!cleaned) {
            log::error(LOG_TARGET, "服务启动失败后清理转发器出错: {}", cleaned.error().full());
        }
        co_return std::unexpected(std::move(waited.error()));
    }
    co_return ServiceEngine{std::move(commands), std::move(manager)};
}

core::Result<ServiceEngine> block_on_service_start(runtime::Runtime& rt,
                                                   std::vector<model::Rule> rules,
                                                   StatusReporter& status,
                                                   const ServiceEngineOptions& options) {
    // The caller must not be a worker of rt, because this thread blocks until the start completes.
    return run_on_this_thread(start_service_rules(rt, std::move(rules), status, options));
}

asio::awaitable<core::Result<void>> stop_forwarder_manager(const forwarder::CommandSender& commands,
                                                           const runtime::TaskHandle<void>& manager,
                                                           std::chrono::milliseconds exit_timeout) {
    // A closed channel means the manager has ended already; then nothing is sent.
    (void)forwarder::send_command(commands, forwarder::ManagerCommand::Shutdown{});
    const bool ended = co_await manager.join_for(exit_timeout);
    if (ended) {
        // A manager that ended by an exception is a failure, even though it ended within the
        // limit.
        if (const std::exception_ptr error = manager.error()) {
            co_return std::unexpected(
                core::ErrorChain(task_failure_text(error)).context("转发管理器任务异常退出"));
        }
        co_return core::Result<void>{};
    }
    // An aborted task ends at its next suspension point; wait for that without a limit.
    manager.abort();
    while (true) {
        // One-hour slices repeat until the task has really ended, so the handle is never given up
        // while the task runs; the result is a timeout failure all the same.
        const bool done = co_await manager.join_for(std::chrono::hours(1));
        if (done) break;
    }
    co_return core::fail("等待转发管理器停止超时");
}

}  // namespace kavlion::service
