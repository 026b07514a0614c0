/*
 * Checks the desktop app state's teardown and its guarded locks through the DesktopApp harness.
 * Teardown stops running rules so their TCP and UDP ports are free again, returns at once when the
 * manager has already ended, and drops a manager that outlives the wait along with its sockets. A
 * Guarded value whose holder threw while holding it ends the program on the next lock, with that
 * lock's message.
 */
#include "desktop/app_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/snapshot.hpp"
#include "support/desktop_app.hpp"

namespace kavlion::desktop_test {
namespace {

using forwarder::ManagerCommand;

TEST(Teardown, StopsRunningRulesAndFreesEveryPort) {
    const auto tcp_port = free_port();
    const auto udp_port = free_port();
    const auto both_port = free_port();
    const std::vector<model::Rule> rules = {
        rule_of(model::Protocol::Tcp, tcp_port),
        rule_of(model::Protocol::Udp, udp_port),
        rule_of(model::Protocol::Both, both_port),
    };
    DesktopApp app(rules);
    ASSERT_TRUE(app.invoke("start_all").has_value());
    // The ports are only checked once the published map shows every rule running, so they are
    // bound by then.
    app.wait_map([&](const forwarder::RuntimeMap& map) {
        return std::ranges::all_of(rules, [&](const auto& r) { return is_running(map, r.id); });
    });
    ASSERT_FALSE(tcp_port_free(tcp_port));
    ASSERT_FALSE(udp_port_free(udp_port));

    app.teardown();
    EXPECT_TRUE(app.manager_ended());
    EXPECT_TRUE(tcp_port_free(tcp_port));
    EXPECT_TRUE(udp_port_free(udp_port));
    // A Both rule holds the port on TCP and UDP, so both are checked after teardown.
    EXPECT_TRUE(tcp_port_free(both_port));
    EXPECT_TRUE(udp_port_free(both_port));
}

TEST(Teardown, AfterTheManagerEndedReturnsAtOnce) {
    DesktopApp app;
    // send succeeds while the manager's channel is still open.
    ASSERT_TRUE(app.state().send(ManagerCommand::Shutdown{}));
    app.wait_map([&](const forwarder::RuntimeMap&) { return app.manager_ended(); });
    // The second Shutdown finds the channel closed; the wait finds the task done.
    app.teardown();
    EXPECT_TRUE(app.manager_ended());
}

TEST(Teardown, AManagerThatOutlivesTheWaitIsDroppedWithItsSockets) {
    DesktopApp app(Script::Stubborn);
    const auto port = app.stubborn_port();
    ASSERT_FALSE(tcp_port_free(port));
    app.teardown();  // waits the short limit of the test, then drops the runtime
    // The manager never ended, yet its port is free because the runtime that held the socket was
    // dropped.
    EXPECT_FALSE(app.manager_ended());
    EXPECT_TRUE(tcp_port_free(port));
}

// A holder that fails while it holds the lock poisons it.
template <typename Lockable>
void poison(Lockable& guarded) {
    try {
        // The guard is destroyed while the exception unwinds, and that release under failure is
        // what poisons the lock.
        auto held = guarded.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

TEST(PoisonedLocks, TheNextTakerEndsTheProgramWithTheLocksMessage) {
    // The threadsafe style re-runs the test binary for each death statement instead of forking a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> plain("plain mutex poisoned", 1);
    { *plain.lock() += 1; }  // an ordinary holder leaves it usable
    EXPECT_EQ(*plain.lock(), 2);
    poison(plain);
    EXPECT_DEATH(plain.lock(), "plain mutex poisoned");

    // Each death statement builds its own app, so the poisoned lock belongs to that child alone.
    EXPECT_DEATH(
        {
            DesktopApp app(Script::Obey);
            poison(app.state().rules);
            build_snapshot(app.state());
        },
        "rules mutex poisoned");
    EXPECT_DEATH(
        {
            DesktopApp app(Script::Obey);
            poison(app.state().stats);
            build_snapshot(app.state());
        },
        "stats mutex poisoned");
    EXPECT_DEATH(
        {
            DesktopApp app(Script::Obey);
            poison(app.state().manager);
            app.teardown();
        },
        "manager mutex poisoned");
}

}  // namespace
}  // namespace kavlion::desktop_test
