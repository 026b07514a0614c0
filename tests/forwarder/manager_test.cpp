/*
 * Checks the forwarding manager: a task that takes commands from an unbounded channel one at a
 * time, starts and stops rules, holds the engine lock only while some rule runs, and publishes a
 * RuntimeMap of known rules through a latest-value channel. Most tests drive it through
 * ManagerHarness, whose barrier and wait helpers return the published map once a condition holds.
 * They also read the fixture's captured log for the error lines the manager writes. The first test
 * wires the channels by hand, and the last calls publish_runtime directly to pin down how running
 * rules, states and last errors combine into one map.
 */
#include "forwarder/manager.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/latest_channel.hpp"
#include "runtime/unbounded_channel.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/manager_harness.hpp"
#include "support/process_ids.hpp"

using namespace kavlion;
using namespace kavlion::test;
using forwarder::ManagerCommand;
using forwarder::RuleRuntime;
using forwarder::RuleState;
using forwarder::RuntimeMap;
using ::testing::StartsWith;

namespace {

class Manager : public ::testing::Test {
  protected:
    // The manager's own lines: everything it logs is an error.
    std::vector<std::string> error_lines() const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            // Only lines logged with the forwarder target count here, whereas error_count matches
            // a message from any target.
            if (line.level == log::Level::Error && line.target == FORWARDER_TARGET) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    std::size_t error_count(std::string_view message) const {
        return logs.count(log::Level::Error, message);
    }

    LogCapture logs;  // installed before the manager starts, removed after it ended
    // A name of the test's own keeps the lock of one test from blocking another.
    ManagerHarness manager{unique_mutex_name("Manager")};
};

RuleRuntime entry_of(const RuntimeMap& map, const model::RuleId& id) {
    auto it = map.find(id);
    EXPECT_NE(it, map.end()) << id.to_string();
    // A default entry keeps the test going after the failed lookup has been reported, so the later
    // checks still print their values.
    return it == map.end() ? RuleRuntime{} : it->second;
}

std::string failure_of(const RuleRuntime& entry) {
    // Returns the failure text, or a placeholder that makes a comparison failure readable when the
    // entry did not fail.
    return entry.state.failure() ? *entry.state.failure() : std::string("<not failed>");
}

// Accepts any state, so waiting with it only waits until the id appears in the map.
bool any_state(const RuleRuntime&) {
    return true;
}

}  // namespace

TEST(ManagerStart, FirstMapIsPublishedWithoutAnyCommand) {
    auto [commands, command_rx] = runtime::UnboundedChannel<ManagerCommand>::create();
    // The channel starts with an empty map, so before the manager publishes, borrow already shows
    // an empty one.
    auto [map_tx, published] = runtime::LatestChannel<RuntimeMap>::create(RuntimeMap{});
    EXPECT_TRUE(published.borrow()->empty());

    runtime::Runtime rt(2);
    auto manager = forwarder::spawn_manager(rt, std::move(command_rx), std::move(map_tx),
                                            unique_mutex_name("FirstMap"));
    // The wait ends with true on a publish; false would mean the manager ended.
    auto changed = rt.spawn(published.changed());
    ASSERT_TRUE(changed.wait_for(10s)) << "nothing was published";
    EXPECT_EQ(changed.take_value(), true);
    // The manager's first publish, sent with no command, is also an empty map.
    EXPECT_TRUE(published.borrow()->empty());

    commands.send(ManagerCommand::Shutdown{});
    EXPECT_TRUE(manager.wait_for(10s));
    rt.shutdown();
}

TEST_F(Manager, StartOfARunningRuleChangesNothing) {
    const auto rule = tcp_rule(free_port());
    manager.send(ManagerCommand::Start{rule});
    ASSERT_TRUE(manager.wait_entry(rule.id, is_running));
    TcpClient client(rule.listen.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(manager.wait_entry(rule.id, [](auto& e) { return e.stats.total_conns == 1; }));

    // Same id, but a new port and a different target: a Start for a rule that already runs must
    // leave it as it is.
    auto changed = rule;
    changed.listen.port = free_port();
    changed.target = "127.0.0.1:2";
    manager.send(ManagerCommand::Start{changed});
    // barrier returns the map published after the command was processed, so the check cannot run
    // before the Start was seen.
    const auto entry = entry_of(manager.barrier(), rule.id);

    EXPECT_TRUE(is_running(entry));
    EXPECT_EQ(entry.stats.total_conns, 1u) << "the running instance was replaced";
    EXPECT_EQ(entry.stats.last_error, std::nullopt);
    EXPECT_FALSE(tcp_port_free(rule.listen.port));
    // The new port was never bound, which shows that the changed settings were not applied.
    EXPECT_TRUE(tcp_port_free(changed.listen.port));
    EXPECT_THAT(error_lines(), ::testing::IsEmpty());
}

TEST_F(Manager, StopOfAnUnknownIdPublishesAStoppedEntryWithZeroCounters) {
    const auto id = model::RuleId::generate().value();
    manager.send(ManagerCommand::Stop{id});
    const auto entry = manager.wait_entry(id, any_state);
    ASSERT_TRUE(entry);
    // The entry is Stopped, with all counters at zero and no last error.
    EXPECT_EQ(*entry, (RuleRuntime{RuleState::Stopped{}, {}}));
    // Stopping a rule the manager never knew does not take the engine lock.
    EXPECT_FALSE(manager.lock_taken());
}

TEST_F(Manager, FailedStartKeepsTheLockExactlyWhileAnotherRuleRuns) {
    // The port stays bound by HeldTcpPort for the whole test, so every start on it fails to bind.
    HeldTcpPort taken;
    const auto failing = tcp_rule(taken.port());
    manager.send(ManagerCommand::Start{failing});
    const auto failed = manager.wait_entry(failing.id, is_failed);
    ASSERT_TRUE(failed);
    const std::string text = failure_of(*failed);
    EXPECT_THAT(text, StartsWith(fmt::format("TCP bind 127.0.0.1:{} failed: ", taken.port())));
    // The snapshot fields are active connections, total connections, bytes in, bytes out and the
    // last error.
    EXPECT_EQ(failed->stats, (forwarder::RuleStatsSnapshot{0, 0, 0, 0, text}));
    const auto line = fmt::format("启动规则 {} 失败: {}", failing.id.to_string(), text);
    EXPECT_EQ(error_count(line), 1u);
    // A failed start with nothing else running ends with the lock free.
    EXPECT_FALSE(manager.lock_taken()) << "a failed start with nothing running keeps the lock";

    const auto other = tcp_rule(0);
    manager.send(ManagerCommand::Start{other});
    ASSERT_TRUE(manager.wait_entry(other.id, is_running));
    EXPECT_TRUE(manager.lock_taken());

    // The same failing start again while another rule runs: the same text, a second log line, and
    // the lock stays taken.
    manager.send(ManagerCommand::Start{failing});
    auto map = manager.barrier();
    EXPECT_EQ(failure_of(entry_of(map, failing.id)), text);
    EXPECT_EQ(error_count(line), 2u);
    EXPECT_TRUE(manager.lock_taken()) << "a failed start released the lock of a running rule";

    // Removing the failed rule forgets it.
    manager.send(ManagerCommand::Remove{failing.id});
    map = manager.barrier();
    EXPECT_FALSE(map.contains(failing.id));
    EXPECT_TRUE(manager.lock_taken());

    // Stopping the only running rule frees the lock.
    manager.send(ManagerCommand::Stop{other.id});
    map = manager.barrier();
    EXPECT_TRUE(is_stopped(entry_of(map, other.id)));
    EXPECT_FALSE(manager.lock_taken());
}

TEST_F(Manager, RestartStartsReplacesAndOnFailureFreesTheLock) {
    auto rule = tcp_rule(free_port());
    // The Stop first gives the id a Stopped entry, so the following Restart acts on a known
    // stopped rule and starts it.
    manager.send(ManagerCommand::Stop{rule.id});
    manager.send(ManagerCommand::Restart{rule});
    ASSERT_TRUE(manager.wait_entry(rule.id, is_running)) << "a stopped rule was not started";
    EXPECT_TRUE(manager.lock_taken());
    EXPECT_FALSE(tcp_port_free(rule.listen.port));

    // The new settings replace the running instance.
    auto moved = rule;
    moved.listen.port = free_port();
    // Restarting a running rule with a new port stops the old instance: the old port is freed and
    // the new one bound.
    manager.send(ManagerCommand::Restart{moved});
    auto entry = entry_of(manager.barrier(), rule.id);
    EXPECT_TRUE(is_running(entry));
    EXPECT_TRUE(tcp_port_free(rule.listen.port));
    EXPECT_FALSE(tcp_port_free(moved.listen.port));

    HeldTcpPort taken;
    auto broken = rule;
    broken.listen.port = taken.port();
    // The old instance is stopped before the broken start fails, so the moved port is free,
    // nothing runs, the lock is released, and the one error line is the restart's.
    manager.send(ManagerCommand::Restart{broken});
    entry = entry_of(manager.barrier(), rule.id);
    const std::string text = failure_of(entry);
    EXPECT_THAT(text, StartsWith(fmt::format("TCP bind 127.0.0.1:{} failed: ", taken.port())));
    EXPECT_EQ(entry.stats.last_error, text);
    EXPECT_EQ(error_count(fmt::format("重启规则 {} 失败: {}", rule.id.to_string(), text)), 1u);
    EXPECT_TRUE(tcp_port_free(moved.listen.port)) << "the old instance still runs";
    EXPECT_FALSE(manager.lock_taken());
    EXPECT_EQ(error_lines().size(), 1u);
}

TEST_F(Manager, StopAllStopsEverythingClearsErrorsAndFreesTheLockBeforeReplying) {
    HeldTcpPort taken;
    const auto a = tcp_rule(0);
    const auto b = tcp_rule(0);
    const auto failing = tcp_rule(taken.port());
    // Four kinds of entries: two running rules, one failed start and one Stopped entry for an
    // unknown id.
    const auto stopped = model::RuleId::generate().value();
    manager.send(ManagerCommand::Start{a});
    manager.send(ManagerCommand::Start{b});
    manager.send(ManagerCommand::Start{failing});
    manager.send(ManagerCommand::Stop{stopped});
    auto map = manager.barrier();
    ASSERT_TRUE(is_running(entry_of(map, a.id)) && is_running(entry_of(map, b.id)));
    ASSERT_TRUE(is_failed(entry_of(map, failing.id)));
    ASSERT_TRUE(manager.lock_taken());

    // stop_all is true once the manager replied, and the lock is already free at that moment.
    ASSERT_TRUE(manager.stop_all()) << "no reply";
    EXPECT_FALSE(manager.lock_taken()) << "replied while still holding the engine lock";

    // The map is waited for, not read at once, until the first rule shows as stopped.
    map = manager.wait_map(
        [&](const RuntimeMap& m) { return m.contains(a.id) && is_stopped(m.at(a.id)); });
    for (const auto& id : {a.id, b.id, failing.id, stopped}) {
        // Each entry, the failed one included, ends Stopped with zero counters, so the earlier
        // error is cleared.
        EXPECT_EQ(entry_of(map, id), (RuleRuntime{RuleState::Stopped{}, {}})) << id.to_string();
    }
}

TEST_F(Manager, ShutdownStopsEverythingEndsAndClosesBothChannels) {
    const auto rule = tcp_rule(free_port());
    manager.send(ManagerCommand::Start{rule});
    ASSERT_TRUE(manager.wait_entry(rule.id, is_running));
    TcpClient client(rule.listen.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(manager.wait_entry(rule.id, [](auto& e) { return e.stats.total_conns == 1; }));

    manager.send(ManagerCommand::Shutdown{});
    ASSERT_TRUE(manager.task().wait_for(15s));
    EXPECT_FALSE(manager.task().failed());
    // The published channel is closed once the manager task has ended.
    EXPECT_TRUE(manager.published().closed());
    EXPECT_FALSE(manager.lock_taken());

    // A publish after the stop would show the rule with its counters back at 0.
    const auto entry = entry_of(manager.map(), rule.id);
    EXPECT_TRUE(is_running(entry));
    EXPECT_EQ(entry.stats.total_conns, 1u);

    std::vector<ManagerCommand> late;
    late.emplace_back(ManagerCommand::Stop{rule.id});
    late.emplace_back(ManagerCommand::Start{rule});
    late.emplace_back(ManagerCommand::Shutdown{});
    for (auto& command : late) {
        // Once the manager has ended, every kind of command is refused with a closed channel.
        auto sent = forwarder::send_command(*manager.sender(), std::move(command));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().full(), "channel closed");
    }
}

TEST_F(Manager, DroppingEverySenderEndsTheManagerAfterTheQueuedCommands) {
    const auto rule = tcp_rule(0);
    manager.send(ManagerCommand::Start{rule});
    // Dropping the harness's sender ends the manager, but only after it has processed the Start
    // already queued.
    manager.sender().reset();
    ASSERT_TRUE(manager.task().wait_for(15s));
    EXPECT_TRUE(manager.published().closed());
    // The map still shows the queued rule running, so it was started before the manager ended.
    EXPECT_TRUE(is_running(entry_of(manager.map(), rule.id))) << "the queued start was lost";
    EXPECT_FALSE(manager.lock_taken());
}

TEST_F(Manager, PublishedMapsAreWholeAndNeverShowRestarting) {
    std::atomic<bool> done{false};
    std::atomic<int> maps_seen{0};
    std::vector<std::string> faults;
    // The reader compares map pointers, so each newly published map is checked once, while the
    // main thread keeps restarting rules.
    std::thread reader([&] {
        std::shared_ptr<const RuntimeMap> last;
        while (!done.load()) {
            auto map = manager.published().borrow();
            if (map != last) {
                ++maps_seen;
                for (const auto& [id, entry] : *map) {
                    const auto* failure = entry.state.failure();
                    if (entry.state.is<RuleState::Restarting>()) faults.push_back("Restarting");
                    // A Running entry with no last error and a Failed entry whose last error
                    // equals its failure text both pass. Any other combination is recorded.
                    if ((failure ? std::optional(*failure) : std::nullopt) !=
                        entry.stats.last_error) {
                        faults.push_back("last_error differs from the state");
                    }
                }
                last = std::move(map);
            }
            std::this_thread::yield();
        }
    });

    HeldTcpPort taken;
    auto rule = tcp_rule(0);
    auto broken = rule;
    broken.listen.port = taken.port();
    // Each round restarts a working rule twice and then restarts it with a taken port, then waits
    // for the barrier, so maps are published in between.
    for (int round = 0; round < 15; ++round) {
        manager.send(ManagerCommand::Restart{rule});
        manager.send(ManagerCommand::Restart{rule});
        manager.send(ManagerCommand::Restart{broken});
        manager.barrier();
    }
    // faults is written only by the reader, and read here only after the join.
    done = true;
    reader.join();
    EXPECT_THAT(faults, ::testing::IsEmpty());
    EXPECT_GT(maps_seen.load(), 0);
}

TEST_F(Manager, CommandsFromSeveralThreadsRunInOrderEachAfterThePreviousEnded) {
    // Each thread moves its rules through one port again and again, so a start
    // that ran before the previous stop had ended would fail to bind, and a
    // command executed out of order would leave another final state.
    constexpr int threads = 4;
    // first is started on a free port, second shares first's listen address, and ignored is second
    // with another free port.
    struct Plan {
        model::Rule first, second, ignored;
    };
    std::vector<Plan> plans;
    for (int i = 0; i < threads; ++i) {
        Plan plan{tcp_rule(free_port()), tcp_rule(0), {}};
        plan.second.listen = plan.first.listen;
        plan.ignored = plan.second;
        plan.ignored.listen.port = free_port();
        plans.push_back(plan);
    }
    // A copy of the harness's sender is captured by each thread, so all four send into one queue.
    auto sender = *manager.sender();
    std::vector<std::thread> senders;
    for (const auto& plan : plans) {
        // Start, two Restarts and Remove leave first gone. Start then binds second on the same
        // port and only succeeds if first's stop has ended. Stop and Restart leave second running,
        // and Start of ignored, being second's id, changes nothing.
        senders.emplace_back([sender, plan] {
            sender.send(ManagerCommand::Start{plan.first});
            sender.send(ManagerCommand::Restart{plan.first});
            sender.send(ManagerCommand::Restart{plan.first});
            sender.send(ManagerCommand::Remove{plan.first.id});
            sender.send(ManagerCommand::Start{plan.second});
            sender.send(ManagerCommand::Stop{plan.second.id});
            sender.send(ManagerCommand::Restart{plan.second});
            sender.send(ManagerCommand::Start{plan.ignored});
        });
    }
    for (auto& t : senders) t.join();
    const auto map = manager.barrier();

    EXPECT_THAT(error_lines(), ::testing::IsEmpty());
    for (const auto& plan : plans) {
        EXPECT_FALSE(map.contains(plan.first.id));
        // Each second rule ends running on the shared port, and ignored's port was never bound.
        EXPECT_TRUE(is_running(entry_of(map, plan.second.id)));
        EXPECT_FALSE(tcp_port_free(plan.second.listen.port));
        EXPECT_TRUE(tcp_port_free(plan.ignored.listen.port));
    }
    // With four rules running, the lock is held.
    EXPECT_TRUE(manager.lock_taken());
}

TEST(PublishRuntime, RunningRulesCarryTheirCountersAndKnownOnesZero) {
    auto [sender, receiver] = runtime::LatestChannel<RuntimeMap>::create(RuntimeMap{});
    const auto running = model::RuleId::generate().value();
    const auto unlisted = model::RuleId::generate().value();
    const auto failed = model::RuleId::generate().value();
    const auto orphan_error = model::RuleId::generate().value();

    forwarder::RunningMap running_map;
    // Two running rules carry counters, but only one has a state of its own.
    for (const auto& id : {running, unlisted}) {
        auto stats = std::make_shared<forwarder::RuleStats>();
        stats->active_conns = 2;
        stats->total_conns = 7;
        stats->bytes_in = 11;
        stats->bytes_out = 13;
        running_map.emplace(id, forwarder::RunningRule{{}, runtime::CancellationToken(), stats});
    }
    forwarder::RuleStates states{{running, RuleState::Running{}},
                                 {failed, RuleState::Failed{"boom"}}};
    // orphan_error has a last error but neither a running rule nor a state.
    forwarder::LastErrors last_errors{{failed, "boom"}, {orphan_error, "stale"}};
    forwarder::publish_runtime(running_map, states, last_errors, sender);

    // unlisted is shown Running with its counters even without a state. failed gets zero counters
    // and its error, and orphan_error is left out.
    const RuntimeMap expected{
        {running, {RuleState::Running{}, {2, 7, 11, 13, std::nullopt}}},
        {unlisted, {RuleState::Running{}, {2, 7, 11, 13, std::nullopt}}},
        {failed, {RuleState::Failed{"boom"}, {0, 0, 0, 0, "boom"}}},
    };
    EXPECT_EQ(*receiver.borrow(), expected);
}
