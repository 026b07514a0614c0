/*
 * Tests ServiceManager, which runs systemctl on POSIX and uses the service control manager on
 * Windows. On POSIX, `systemctl show` output is parsed into numeric states, and ExecStart lines
 * are built for a systemd unit. A fake systemctl script then checks the argument vector passed to
 * the program, and that every failure returns an error and leaves no child or descriptor behind.
 * On Windows, ScHandle::open_count proves that handles are released on every path, and a throwaway
 * registered service is queried. state_of reduces both platforms' results to one comparable value.
 */
#include "platform/service_manager.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#endif

using namespace kavlion::platform;
using ::testing::HasSubstr;

namespace {

// A failed result becomes nullopt and a success its current_state as unsigned, so one EXPECT_EQ
// covers both expected errors and expected states.
std::optional<unsigned> state_of(const kavlion::core::Result<ServiceStatus>& status) {
    if (!status) return std::nullopt;
    return static_cast<unsigned>(status->current_state);
}

}  // namespace

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;

// A shell script standing in for systemctl, in a fresh folder whose name would break any
// command line pieced together for a shell. It records its arguments one a line.
class FakeSystemctl {
  public:
    // The folder name holds a blank, `$HOME` and a semicolon, so a path sent through a shell would
    // be split or expanded. Two random 32-bit values, printed as 16 hex digits, keep concurrent
    // runs apart.
    explicit FakeSystemctl(std::string_view body) {
        std::random_device random;
        folder_ = fs::temp_directory_path() /
                  fmt::format("kavlion svc $HOME;{:08x}{:08x}", random(), random());
        fs::create_directories(folder_);
        std::ofstream(program()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/args\"\n"
                                 << body << "\n";
        // owner_all sets read, write and execute for the owner and clears every other bit, which
        // is enough to run the script directly.
        fs::permissions(program(), fs::perms::owner_all);
    }
    // Errors are swallowed so the destructor cannot throw, and the folder goes even when an
    // assertion leaves the test early.
    ~FakeSystemctl() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;

    fs::path program() const { return folder_ / "systemctl"; }
    // Returns nullopt when the script never ran, which RefusesNamesThatAreNoUnitNames relies on.
    std::optional<std::string> args() const {
        std::ifstream in(folder_ / "args");
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    fs::path folder_;
};

// Opens the manager with the given program and time limit, opens the service with QueryStatus and
// queries it. The first error met is passed out unchanged.
kavlion::core::Result<ServiceStatus> query(
    const fs::path& program, std::chrono::milliseconds limit = std::chrono::seconds(10),
    std::string_view name = "KavlionService") {
    auto manager = ServiceManager::open(ManagerAccess::Connect, {program, limit});
    if (!manager) return std::unexpected(manager.error());
    auto service = manager->open_service(name, ServiceAccess::QueryStatus);
    if (!service) return std::unexpected(service.error());
    return service->query_status();
}

// Counts the entries of /proc/self/fd, the process's open descriptors; comparing counts taken the
// same way shows a leaked pipe end.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// waitpid(-1, ..., WNOHANG) fails with ECHILD only when the process has no child at all, so a
// zombie or a still-running child makes this false.
bool no_child_left() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

// Outputs as `systemctl show --property=LoadState,ActiveState,SubState` prints them, and a part
// of the unfiltered listing.
TEST(SystemctlShow, MapsUnitStatesToServiceStates) {
    struct Case {
        const char* output;
        std::optional<unsigned> state;  // nullopt: an error
    };
    // Traced mapping: inactive, failed and auto-restart give 1, activating 2, deactivating 3,
    // active and reloading 4, and maintenance 0. not-found is an error unless the unit is still
    // active or deactivating. A missing LoadState or ActiveState is an error.
    const Case cases[] = {
        {"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", 1},
        {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", 1},
        {"LoadState=masked\nActiveState=inactive\nSubState=dead\n", 1},
        {"LoadState=loaded\nActiveState=activating\nSubState=start\n", 2},
        {"LoadState=loaded\nActiveState=activating\nSubState=start-pre\n", 2},
        {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n", 1},
        {"LoadState=loaded\nActiveState=active\nSubState=running\n", 4},
        {"LoadState=loaded\nActiveState=reloading\nSubState=reload\n", 4},
        {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", 3},
        {"LoadState=loaded\nActiveState=maintenance\nSubState=cleaning\n", 0},
        {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", std::nullopt},
        {"LoadState=not-found\nActiveState=failed\nSubState=failed\n", std::nullopt},
        // The unit file was removed while the service runs: it still runs.
        {"LoadState=not-found\nActiveState=active\nSubState=running\n", 4},
        {"LoadState=not-found\nActiveState=deactivating\nSubState=stop-sigterm\n", 3},
        {"ActiveState=active\nSubState=running\n", std::nullopt},
        {"LoadState=loaded\n", std::nullopt},
        {"", std::nullopt},
        {"Type=notify\n"
         "ExecStart={ path=/opt/kavlion/kavlion ; argv[]=/opt/kavlion/kavlion --service ; "
         "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
         "status=0/0 }\n"
         "Id=KavlionService.service\n"
         "Description=Kavlion 端口转发服务\n"
         "LoadState=loaded\n"
         "ActiveState=deactivating\n"
         "SubState=stop-sigterm\n"
         "ActiveEnterTimestamp=Mon 2024-03-04 10:00:00 UTC\n",
         3},
        // Only whole property names count, in any order.
        {"LoadStateX=not-found\nActiveEnterTimestamp=n/a\nSubState=running\nActiveState=active\n"
         "LoadState=loaded",
         4},
    };
    // Only the parser runs here; no program is started.
    for (const auto& c : cases) {
        EXPECT_EQ(state_of(service_status_from_systemctl_show(c.output)), c.state) << c.output;
    }
}

// The command line arrives split and quoted as on Windows and leaves as systemd reads it.
TEST(SystemdUnit, ExecStartKeepsEveryCharacterOfThePath) {
    struct Case {
        const char* command_line;
        const char* exec_start;  // nullptr: refused
    };
    // An unquoted path gets quoted, and a backslash outside quotes is doubled. `%` and `$` are
    // doubled for systemd's own expansion, and a line break and a tab become \x0a and \x09. A
    // later argument holding `;` or `$` is quoted too. An empty or all-blank command line is
    // refused.
    const Case cases[] = {
        {"/opt/kavlion/kavlion --service", R"("/opt/kavlion/kavlion" --service)"},
        {R"("/opt/with blank/kavlion" --service)", R"("/opt/with blank/kavlion" --service)"},
        {R"("/opt/say \"hi\"/kavlion" --service)", R"("/opt/say \"hi\"/kavlion" --service)"},
        {R"(/opt/back\slash/kavlion --service)", R"("/opt/back\\slash/kavlion" --service)"},
        {R"("/opt/two\\\"quote" --service)", R"("/opt/two\\\"quote" --service)"},
        {R"("/opt/end blank\\" --service)", R"("/opt/end blank\\" --service)"},
        {"/opt/100%/k$HOME --service", R"("/opt/100%%/k$$HOME" --service)"},
        {"\"/opt/line\nbreak\ttab\" --service", R"("/opt/line\x0abreak\x09tab" --service)"},
        {"\"/opt/bad\xff\" --service", R"("/opt/bad\xff" --service)"},
        {"/opt/端口/kavlion --service", R"("/opt/端口/kavlion" --service)"},
        {"/opt/k \"semi;colon\" --ser$vice", R"("/opt/k" "semi;colon" "--ser$$vice")"},
        {"", nullptr},
        {"   ", nullptr},
    };
    for (const auto& c : cases) {
        const auto text = systemd_unit_text({.name = "KavlionService",
                                             .display_name = "Kavlion 端口转发服务",
                                             .binary_path_name = c.command_line});
        if (c.exec_start == nullptr) {
            EXPECT_FALSE(text) << c.command_line;
            continue;
        }
        ASSERT_TRUE(text) << c.command_line << ": " << text.error().full();
        // The ExecStart line must appear whole, between newlines, so a partial match elsewhere in
        // the unit does not pass.
        EXPECT_THAT(*text, HasSubstr(fmt::format("\nExecStart={}\n", c.exec_start)))
            << c.command_line;
    }
    // A line break in the display name and a NUL in the command line must both make
    // systemd_unit_text fail. The explicit length 8 keeps the NUL and the x after it inside the
    // view.
    EXPECT_FALSE(systemd_unit_text({.name = "KavlionService",
                                    .display_name = "two\nlines",
                                    .binary_path_name = "/opt/kavlion --service"}));
    EXPECT_FALSE(systemd_unit_text({.name = "KavlionService",
                                    .display_name = "Kavlion",
                                    .binary_path_name = std::string_view("/opt/k\0x", 8)}));
}

TEST(SystemctlShow, RunsSystemctlWithAnArgumentVector) {
    FakeSystemctl fake("printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\n'");
    EXPECT_EQ(state_of(query(fake.program())), 4u);
    // The name reaches the program as separate arguments with `.service` appended, and `--`
    // precedes the unit name so it cannot be read as an option.
    EXPECT_EQ(fake.args(),
              "show\n--property=LoadState,ActiveState,SubState\n--\n"
              "KavlionService.service\n");
}

TEST(SystemctlShow, EveryFailureIsAnErrorAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        const char* body;
    };
    const Case cases[] = {
        {"no systemd",
         "echo 'System has not been booted with systemd as init system (PID 1).' >&2; exit 1"},
        {"no output", "exit 0"},
        {"answer, then failure", "printf 'LoadState=loaded\\nActiveState=active\\n'; exit 3"},
        {"killed", "kill -9 $$"},
        {"hangs", "exec sleep 30"},
        {"hangs after a partial answer", "printf 'LoadState=loaded\\n'; exec sleep 30"},
        {"closes its output, then hangs", "exec >&-; exec sleep 30"},
        {"floods its output", "exec yes"},
    };
    // The baseline is taken once before the loop, so a descriptor leaked by any case shows from
    // that case on.
    const std::size_t descriptors = open_descriptors();
    for (const auto& c : cases) {
        FakeSystemctl fake(c.body);
        // The 300 ms limit turns the hanging and flooding bodies into errors. Each case must also
        // reap its child and close both pipe ends.
        EXPECT_FALSE(query(fake.program(), std::chrono::milliseconds(300))) << c.what;
        EXPECT_TRUE(no_child_left()) << c.what;
        EXPECT_EQ(open_descriptors(), descriptors) << c.what;
    }

    // Starting a missing program fails, and the message carries the OS error number in the form
    // "(os error 2)".
    const auto missing = query("/nonexistent/systemctl");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().full(), HasSubstr("(os error 2)"));
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SystemctlShow, RefusesNamesThatAreNoUnitNames) {
    FakeSystemctl fake("printf 'LoadState=loaded\\nActiveState=active\\n'");
    // An empty name and names holding a blank, a leading dash, `;`, `/` or a line break are all
    // refused before the program runs; args() staying nullopt proves it.
    for (const char* name : {"", "-H host", "Kavlion Service", "a;b", "a/b", "x\n"}) {
        EXPECT_FALSE(query(fake.program(), std::chrono::seconds(10), name)) << name;
    }
    EXPECT_EQ(fake.args(), std::nullopt);
}

#else  // _WIN32

namespace {

// A service registered for one test under a name of its own and deleted after it, even when
// the test fails. Its program is never started.
class ThrowawayService {
  public:
    // The process ID in the name keeps parallel test runs from colliding. Only DELETE access is
    // requested, which is all the destructor uses.
    ThrowawayService() : name_(fmt::format("KavlionPlatformTest{}", GetCurrentProcessId())) {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        const std::wstring wide(name_.begin(), name_.end());
        if (manager_ != nullptr) {
            service_ = CreateServiceW(manager_, wide.c_str(), wide.c_str(), DELETE,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, L"C:\\kavlion-never-started.exe",
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // This runs even when an ASSERT returns early, so the registration does not outlive the test.
    ~ThrowawayService() {
        if (service_ != nullptr) {
            DeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_ != nullptr) CloseServiceHandle(manager_);
    }
    ThrowawayService(const ThrowawayService&) = delete;
    ThrowawayService& operator=(const ThrowawayService&) = delete;

    bool registered() const { return service_ != nullptr; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

}  // namespace

TEST(ServiceManager, OwnersCloseTheirHandlesOnEveryPath) {
    const std::size_t base = ScHandle::open_count();
    {
        auto manager = ServiceManager::open(ManagerAccess::Connect);
        ASSERT_TRUE(manager) << manager.error().full();
        // Opening the manager adds exactly one handle; the failed open_service calls below must
        // add none.
        EXPECT_EQ(ScHandle::open_count(), base + 1);

        const auto missing =
            manager->open_service("KavlionNoSuchService", ServiceAccess::QueryStatus);
        ASSERT_FALSE(missing);
        // The message for a service that does not exist carries the OS error number 1060.
        EXPECT_THAT(missing.error().full(), HasSubstr("(os error 1060)"));
        EXPECT_FALSE(
            manager->open_service(std::string_view("Kavlion\0x", 9), ServiceAccess::QueryStatus));
        EXPECT_EQ(ScHandle::open_count(), base + 1);
    }
    EXPECT_EQ(ScHandle::open_count(), base);
}

TEST(ServiceManager, QueriesARegisteredService) {
    ThrowawayService registration;
    ASSERT_TRUE(registration.registered()) << GetLastError();
    // The baseline is taken after registering, so only handles opened below are counted.
    const std::size_t base = ScHandle::open_count();
    {
        auto manager = ServiceManager::open(ManagerAccess::Connect);
        ASSERT_TRUE(manager) << manager.error().full();
        auto service = manager->open_service(registration.name(), ServiceAccess::QueryStatus);
        ASSERT_TRUE(service) << service.error().full();
        EXPECT_EQ(ScHandle::open_count(), base + 2);

        // The service stays usable once the manager is closed.
        manager->close();
        // Closing the manager drops one handle while the service handle stays open and answers
        // queries; a never-started service reports 1.
        EXPECT_EQ(ScHandle::open_count(), base + 1);
        EXPECT_EQ(state_of(service->query_status()), 1u);

        // A handle without the right to query fails the query.
        auto manager2 = ServiceManager::open(ManagerAccess::Connect);
        ASSERT_TRUE(manager2);
        // Opened with SERVICE_START alone, the open succeeds but the query fails with OS error 5
        // in the message.
        auto no_query =
            manager2->open_service(registration.name(), static_cast<ServiceAccess>(SERVICE_START));
        ASSERT_TRUE(no_query) << no_query.error().full();
        const auto refused = no_query->query_status();
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().full(), HasSubstr("(os error 5)"));
    }
    // Leaving the scope closes the service, manager2 and no_query handles, returning to the
    // baseline.
    EXPECT_EQ(ScHandle::open_count(), base);
}

#endif
