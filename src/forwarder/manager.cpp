#include "forwarder/manager.hpp"

#include <random>
#include <utility>
#include <variant>

#include "log/log.hpp"

namespace kavlion::forwarder {

namespace {

constexpr std::string_view LOG_TARGET = "kavlion::forwarder";

std::optional<std::string> error_of(const LastErrors& last_errors, const model::RuleId& id) {
    auto it = last_errors.find(id);
    if (it == last_errors.end()) return std::nullopt;
    return it->second;
}

// Which command a start belongs to; it decides the failure's log line.
enum class StartKind { Start, Restart };

// The manager's private state. Only its own task touches it, so nothing is locked;
// between commands: an id has a last error exactly when its state is Failed (with
// the same text), every running rule's state is Running, and the engine lock is
// held whenever a rule runs.
class Manager {
  public:
    Manager(runtime::Runtime& rt, CommandReceiver commands, RuntimeSender published,
            std::string engine_mutex_name)
        : rt_(rt),
          commands_(std::move(commands)),
          published_(std::move(published)),
          engine_lock_(std::move(engine_mutex_name)),
          random_(std::random_device{}()) {}

    asio::awaitable<void> run();

  private:
    // Executes one command; false when the manager is to end.
    asio::awaitable<bool> execute(ManagerCommand& command);

    asio::awaitable<void> start(const model::Rule& rule, StartKind kind);
    asio::awaitable<void> stop_if_running(const model::RuleId& id);
    asio::awaitable<void> stop_all();
    void record_failure(const model::RuleId& id, const core::ErrorChain& error, StartKind kind);
    void release_lock_when_idle() {
        if (running_map_.empty()) engine_lock_.release();
    }
    void publish() const { publish_runtime(running_map_, states_, last_errors_, published_); }
    bool coin() { return std::bernoulli_distribution(0.5)(random_); }

    runtime::Runtime& rt_;
    CommandReceiver commands_;
    RuntimeSender published_;
    RunningMap running_map_;
    RuleStates states_;
    LastErrors last_errors_;
    EngineLock engine_lock_;
    std::minstd_rand random_;
};

asio::awaitable<void> Manager::run() {
    using clock = std::chrono::steady_clock;
    // The first tick is due at once; later ones keep a fixed schedule, so ticks
    // missed during a long command fire one after another until it is caught up.
    auto next_tick = clock::now();
    while (true) {
        // Waiting consumes nothing: whichever source is not chosen keeps its value.
        const bool command_ready = co_await commands_.wait_ready_until(next_tick);
        const bool tick_due = clock::now() >= next_tick;
        if (tick_due && (!command_ready || coin())) {
            publish();
            next_tick += PUBLISH_INTERVAL;
            continue;
        }
        if (!command_ready) continue;

        auto received = commands_.try_receive();
        if (!received) {
            // Ready without a command: every sender is gone, which ends the
            // manager as Shutdown does.
            co_await stop_all();
            engine_lock_.release();
            co_return;
        }
        ManagerCommand command = std::move(*received);
        if (!(co_await execute(command))) co_return;
        publish();
    }
}

asio::awaitable<bool> Manager::execute(ManagerCommand& command) {
    if (auto* start_command = std::get_if<ManagerCommand::Start>(&command.value)) {
        const model::Rule& rule = start_command->rule;
        // A running instance keeps its settings and counters.
        if (!running_map_.contains(rule.id)) co_await start(rule, StartKind::Start);
    } else if (auto* stop = std::get_if<ManagerCommand::Stop>(&command.value)) {
        co_await stop_if_running(stop->id);
        last_errors_.erase(stop->id);
        states_.insert_or_assign(stop->id, RuleState::Stopped{});
        release_lock_when_idle();
    } else if (auto* restart = std::get_if<ManagerCommand::Restart>(&command.value)) {
        const model::Rule& rule = restart->rule;
        // The lock stays held between the stop and the new start.
        co_await stop_if_running(rule.id);
        states_.insert_or_assign(rule.id, RuleState::Restarting{});
        co_await start(rule, StartKind::Restart);
    } else if (auto* remove = std::get_if<ManagerCommand::Remove>(&command.value)) {
        co_await stop_if_running(remove->id);
        states_.erase(remove->id);
        last_errors_.erase(remove->id);
        release_lock_when_idle();
    } else if (auto* stop_all_command = std::get_if<ManagerCommand::StopAll>(&command.value)) {
        co_await stop_all();
        for (auto& [id, state] : states_) state = RuleState::Stopped{};
        last_errors_.clear();
        engine_lock_.release();
        // A requester that stopped waiting is no concern of the manager.
        stop_all_command->reply.send(runtime::Unit{});
    } else {
        co_await stop_all();
        engine_lock_.release();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Manager::start(const model::Rule& rule, StartKind kind) {
    auto locked = engine_lock_.acquire();
    if (!locked) {
        // The lock was not held, so there is nothing to release.
        record_failure(rule.id, locked.error(), kind);
        co_return;
    }
    auto started = co_await start_rule(rt_, rule);
    if (!started) {
        record_failure(rule.id, started.error(), kind);
        release_lock_when_idle();
        co_return;
    }
    last_errors_.erase(rule.id);
    states_.insert_or_assign(rule.id, RuleState::Running{});
    running_map_.insert_or_assign(rule.id, std::move(*started));
}

asio::awaitable<void> Manager::stop_if_running(const model::RuleId& id) {
    auto it = running_map_.find(id);
    if (it == running_map_.end()) co_return;
    RunningRule rule = std::move(it->second);
    running_map_.erase(it);
    co_await std::move(rule).stop();
}

asio::awaitable<void> Manager::stop_all() {
    co_await stop_all_rules(running_map_);
}

void Manager::record_failure(const model::RuleId& id, const core::ErrorChain& error,
                             StartKind kind) {
    std::string text = error.full();
    if (kind == StartKind::Start) {
        log::error(LOG_TARGET, "启动规则 {} 失败: {}", id.to_string(), text);
    } else {
        log::error(LOG_TARGET, "重启规则 {} 失败: {}", id.to_string(), text);
    }
    last_errors_.insert_or_assign(id, text);
    states_.insert_or_assign(id, RuleState::Failed{std::move(text)});
}

}  // namespace

void publish_runtime(const RunningMap& running_map, const RuleStates& states,
                     const LastErrors& last_errors, const RuntimeSender& published) {
    RuntimeMap map;
    for (const auto& [id, rule] : running_map) {
        auto state = states.find(id);
        RuleRuntime entry{state != states.end() ? state->second : RuleState::Running{}, {}};
        if (rule.stats) {
            // Each counter is read on its own; the four need not be from one instant.
            entry.stats.active_conns = rule.stats->active_conns.load(std::memory_order_relaxed);
            entry.stats.total_conns = rule.stats->total_conns.load(std::memory_order_relaxed);
            entry.stats.bytes_in = rule.stats->bytes_in.load(std::memory_order_relaxed);
            entry.stats.bytes_out = rule.stats->bytes_out.load(std::memory_order_relaxed);
        }
        entry.stats.last_error = error_of(last_errors, id);
        map.emplace(id, std::move(entry));
    }
    for (const auto& [id, state] : states) {
        if (map.contains(id)) continue;
        RuleRuntime entry{state, {}};
        entry.stats.last_error = error_of(last_errors, id);
        map.emplace(id, std::move(entry));
    }
    published.send(std::move(map));
}

asio::awaitable<void> run_manager(runtime::Runtime& rt, CommandReceiver commands,
                                  RuntimeSender published, std::string engine_mutex_name) {
    // Held in the body, not the parameters, so that the channels close as the
    // task finishes: later sends fail and readers see the channel closed by the
    // time the join handle reports the end.
    Manager manager(rt, std::move(commands), std::move(published), std::move(engine_mutex_name));
    co_await manager.run();
}

runtime::TaskHandle<void> spawn_manager(runtime::Runtime& rt, CommandReceiver commands,
                                        RuntimeSender published, std::string engine_mutex_name) {
    auto task =
        run_manager(rt, std::move(commands), std::move(published), std::move(engine_mutex_name));
    return rt.spawn(std::move(task));
}

}  // namespace kavlion::forwarder
