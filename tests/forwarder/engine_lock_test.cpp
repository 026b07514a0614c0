/*
 * Checks the lock that lets one process at a time run the forwarding engine. The first tests use
 * an EngineLock alone in this process. The later ones set the platform named mutex, and then a
 * manager, against a helper process started from the test executable's folder. Holder starts that
 * helper with a mode, a mutex name and a private folder, and both sides talk only through marker
 * files in it: the helper writes ready, released or failed, and the test writes release or exit.
 * Except for the default-name check, each test takes a name from unique_mutex_name rather than
 * sharing one.
 */
#include "forwarder/engine_lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/named_mutex.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/manager_harness.hpp"
#include "support/process_ids.hpp"

using namespace kavlion;
using forwarder::EngineLock;

// A default-constructed lock only records the name and holds nothing until acquire is called.
TEST(EngineLock, GuardsTheForwardingEngineNameByDefault) {
    EXPECT_EQ(forwarder::ENGINE_MUTEX_NAME, "Global\\Kavlion.ForwardingEngine.v1");
    // The source literal doubles the backslash, but the string holds one, so the count is 7 for
    // the prefix with its backslash, 7 for the next word, 1 dot, 16 for ForwardingEngine, 1 dot
    // and 2 for the suffix: 34.
    EXPECT_EQ(forwarder::ENGINE_MUTEX_NAME.size(), 34u);
    EXPECT_EQ(EngineLock().name(), "Global\\Kavlion.ForwardingEngine.v1");
    EXPECT_FALSE(EngineLock().held());
}

// One name, two locks: the first takes it, and the second then fails without keeping anything, so
// it can take the name once the first lets go.
TEST(EngineLock, HeldLockIsKeptAndATakenNameLeavesItEmpty) {
    const auto name = test::unique_mutex_name("EngineLock");
    EngineLock lock(name);
    ASSERT_TRUE(lock.acquire());
    // Another creation of the name would report it taken, so succeeding again
    // shows that the held lock makes no system call.
    auto again = lock.acquire();
    // The text after << is evaluated only when the check fails, so error() is read only on a
    // failed result.
    EXPECT_TRUE(again) << again.error().full();
    EXPECT_TRUE(lock.held());

    EngineLock other(name);
    auto conflict = other.acquire();
    ASSERT_FALSE(conflict);
    // The conflict is reported as this fixed message, the same text the cross-process tests expect
    // as CONFLICT.
    EXPECT_EQ(conflict.error().full(), "转发引擎已由另一个 Kavlion 进程占用");
    EXPECT_FALSE(other.held());

    // The failed attempt kept nothing, so once the holder lets go the next try succeeds.
    lock.release();
    EXPECT_FALSE(lock.held());
    // A second release of a lock that no longer holds anything is allowed and changes nothing.
    lock.release();
    auto taken = other.acquire();
    EXPECT_TRUE(taken) << taken.error().full();
    EXPECT_TRUE(other.held());
    // The lock that was released now meets the name taken by other and fails like any second
    // claimant.
    EXPECT_FALSE(lock.acquire());
}

TEST(EngineLock, SystemErrorsPassUnchanged) {
    using namespace std::string_view_literals;
    // The sv literal keeps the embedded NUL inside the string's length, whereas a name built from
    // a plain char pointer would end at it. The error is the platform layer's own text, which
    // EngineLock passes on as it is.
    EngineLock lock(std::string("Global\\Kavlion\0Engine"sv));
    auto result = lock.acquire();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "single-instance mutex name contains NUL");
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine_lock_holder process, steered through marker files in a folder of
// its own.
class Holder {
  public:
    Holder(std::string_view mode, const std::string& name) {
        // The process id and this counter together give each Holder its own folder, even when
        // several test processes run side by side.
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               fmt::format("kavlion-lock-{}-{}", test::current_process_id(), ++serial);
        // Anything left by an earlier run with the same process id and serial is removed, so no
        // stale marker is mistaken for a new one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string error;
        // The helper gets the mode, the mutex name and the folder it must write its markers to.
        auto child = test::ChildProcess::start(test::sibling_executable("engine_lock_holder"),
                                               {std::string(mode), name, dir_.string()}, error);
        EXPECT_TRUE(child) << error;
        // If the start failed, child_ stays empty and every later reached reports no child instead
        // of polling.
        if (child) child_.emplace(std::move(*child));
    }
    ~Holder() {
        child_.reset();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Waits for the marker; fails early when the child reports a failure or ends.
    ::testing::AssertionResult reached(const std::string& marker) {
        if (!child_) return ::testing::AssertionFailure() << "no child";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(dir_ / marker)) {
            if (fs::exists(dir_ / "failed")) {
                std::ifstream in(dir_ / "failed");
                std::string why((std::istreambuf_iterator<char>(in)), {});
                return ::testing::AssertionFailure() << "the holder failed: " << why;
            }
            // A zero wait only polls: a value means the child has already exited without writing
            // the marker, so waiting longer is pointless.
            if (auto code = child_->wait_for(0ms)) {
                return ::testing::AssertionFailure() << "the holder ended with " << *code;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "no " << marker << " in time";
            }
            // The folder is polled every 10 ms until the marker appears or the 30 s deadline
            // passes.
            std::this_thread::sleep_for(10ms);
        }
        return ::testing::AssertionSuccess();
    }
    // The temporary stream writes one newline and closes at the end of the statement, so the file
    // exists and is complete once tell returns.
    void tell(const std::string& marker) { std::ofstream(dir_ / marker).put('\n'); }
    test::ChildProcess& process() { return *child_; }

  private:
    fs::path dir_;
    std::optional<test::ChildProcess> child_;
};

// Reports whether another process already holds the name, and fails the test if the platform call
// itself errs.
bool taken(const std::string& name) {
    auto outcome = platform::acquire_named_mutex(name);
    EXPECT_TRUE(outcome) << outcome.error().full();
    // The outcome, with any handle it carries, is dropped on return. The check after the release
    // in the next test depends on this, since a kept handle would leave the name taken.
    return outcome && outcome->already_exists();
}

}  // namespace

TEST(NamedMutexAcrossProcesses, TakenNameLeavesThisProcessHoldingNothing) {
    const auto ours = test::unique_mutex_name("Ours");
    const auto theirs = test::unique_mutex_name("Theirs");
    auto mine = platform::acquire_named_mutex(ours);
    ASSERT_TRUE(mine && !mine->already_exists());
    // The handle inside the Acquired alternative; closing it gives up this process's claim on
    // ours.
    auto& held = std::get<platform::NamedMutexOutcome::Acquired>(mine->value).mutex;

    Holder holder("mutex", theirs);
    ASSERT_TRUE(holder.reached("ready"));
    // The child started while this process held `ours`; it must not have inherited it.
    held.close();
    // Had the helper inherited the handle, ours would still be taken by the child after this
    // process closed its own.
    EXPECT_FALSE(taken(ours)) << "the child process inherited the claim";

    // Asked twice, both while the helper holds theirs; each call gives its handle back on return.
    EXPECT_TRUE(taken(theirs));
    EXPECT_TRUE(taken(theirs));
    holder.tell("release");
    ASSERT_TRUE(holder.reached("released"));
    // Had either attempt kept its handle, the name would still be taken.
    EXPECT_FALSE(taken(theirs));
    holder.tell("exit");
    // The helper exits with 0 once told to, which also shows that it met no error of its own.
    EXPECT_EQ(holder.process().wait_for(30s), 0);
}

namespace {

// The message a start fails with while another process holds the engine lock.
constexpr std::string_view CONFLICT = "转发引擎已由另一个 Kavlion 进程占用";

class EngineLockAcrossProcesses : public ::testing::Test {
  protected:
    // The other process forwards, so a start here fails with the conflict.
    void expect_conflict(const model::Rule& rule, std::size_t times) {
        manager.send(forwarder::ManagerCommand::Start{rule});
        // Waits until the published entry for the rule is in the Failed state.
        const auto entry = manager.wait_entry(rule.id, test::is_failed);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, forwarder::RuleState::Failed{std::string(CONFLICT)});
        EXPECT_EQ(entry->stats.last_error, CONFLICT);
        const auto line = fmt::format("启动规则 {} 失败: {}", rule.id.to_string(), CONFLICT);
        // The log capture counts every matching line since the fixture was built, so the nth call
        // waits for n error lines, not one.
        EXPECT_TRUE(logs.wait_for(log::Level::Error, line, 5s, times));
    }

    // Members are built in declaration order, so the log capture is installed before the manager
    // starts and the name exists before the harness uses it; the manager is destroyed first.
    test::LogCapture logs;
    const std::string name = test::unique_mutex_name("Engine");
    test::ManagerHarness manager{name};
};

}  // namespace

TEST_F(EngineLockAcrossProcesses, StartSucceedsOnceTheOtherProcessStopsItsLastRule) {
    Holder holder("engine", name);
    ASSERT_TRUE(holder.reached("ready"));
    const auto rule = test::tcp_rule(0);
    expect_conflict(rule, 1);
    // The second attempt fails with the same message and a second log line.
    expect_conflict(rule, 2);  // the failed attempt kept nothing, so it is tried again

    holder.tell("release");
    ASSERT_TRUE(holder.reached("released"));
    // The helper is still alive, so the start that follows succeeds because the lock was released,
    // not because the process ended.
    ASSERT_TRUE(holder.process().running());
    manager.send(forwarder::ManagerCommand::Start{rule});
    const auto entry = manager.wait_entry(rule.id, test::is_running);
    ASSERT_TRUE(entry);
    // The earlier failures leave no last_error once the rule runs.
    EXPECT_EQ(entry->stats.last_error, std::nullopt);

    holder.tell("exit");
    EXPECT_EQ(holder.process().wait_for(30s), 0);
}

TEST_F(EngineLockAcrossProcesses, StartSucceedsOnceTheOtherProcessIsKilled) {
    Holder holder("engine", name);
    ASSERT_TRUE(holder.reached("ready"));
    const auto rule = test::tcp_rule(0);
    expect_conflict(rule, 1);

    // The killed helper's handles are closed by the system, which frees the name for this process
    // without any release.
    holder.process().kill();
    manager.send(forwarder::ManagerCommand::Start{rule});
    EXPECT_TRUE(manager.wait_entry(rule.id, test::is_running));
}
