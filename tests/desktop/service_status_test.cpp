/*
 * Tests the service status text. is_service_active accepts exactly five spellings, and
 * query_service_status maps the platform's service states to those texts, falling back to
 * NotInstalled whenever the service or its manager cannot be read. On non-Windows builds a
 * temporary shell script stands in for systemctl and prints recorded property lines. On Windows a
 * throwaway service is registered and driven through its states by user-defined controls, and its
 * destructor removes it even when a test fails.
 */
#include "desktop/service_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "model/service_name.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#include <fstream>
#include <random>
#endif

using namespace kavlion::desktop;
using kavlion::platform::ManagerAccess;
using kavlion::platform::ServiceManager;

// The near misses show there is no trimming, no case folding and no prefix matching, and that an
// embedded NUL makes the text differ.
TEST(ServiceActive, ExactlyTheStatesInWhichTheServiceForwards) {
    struct Case {
        std::string_view text;
        bool active;
    };
    const Case cases[] = {
        {"Running", true},
        {"StartPending", true},
        {"StopPending", true},
        {"PausePending", true},
        {"Paused", true},
        {"Stopped", false},
        {"ContinuePending", false},
        {"NotInstalled", false},
        // Near misses: the comparison is exact.
        {"running", false},
        {"RUNNING", false},
        {"Running ", false},
        {" Running", false},
        {"Running\n", false},
        {std::string_view("Running\0", 8), false},
        {"Runnin", false},
        {"Pause", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_service_active(c.text), c.active) << '"' << c.text << '"';
    }
}

// Expects no service registered under SERVICE_NAME on the test machine; an error passed in place
// of a manager also gives NotInstalled.
TEST(ServiceStatus, NotInstalledWithoutTheService) {
    const auto text = query_service_status();
    EXPECT_EQ(text, "NotInstalled");
    EXPECT_FALSE(is_service_active(text));
    EXPECT_EQ(query_service_status(kavlion::core::fail("no service manager"),
                                   kavlion::model::SERVICE_NAME),
              "NotInstalled");
}

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;

// A script standing in for systemctl that prints a recorded answer.
class FakeSystemctl {
  public:
    // A random folder per instance keeps fakes apart. The script gets owner read, write and
    // execute, so it can be run as a program.
    explicit FakeSystemctl(std::string_view body) {
        std::random_device random;
        folder_ = fs::temp_directory_path() /
                  fmt::format("kavlion-desktop-{:08x}{:08x}", random(), random());
        fs::create_directories(folder_);
        std::ofstream(program()) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(program(), fs::perms::owner_all);
    }
    // Errors are ignored, so cleanup never throws from the destructor.
    ~FakeSystemctl() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;

    fs::path program() const { return folder_ / "systemctl"; }

  private:
    fs::path folder_;
};

// Opens the manager with the given program path and a time limit for each systemctl call; the
// ten-second default only bounds the normal cases.
ServiceStatusText status_through(const fs::path& systemctl,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return query_service_status(ServiceManager::open(ManagerAccess::Connect, {systemctl, limit}),
                                kavlion::model::SERVICE_NAME);
}

}  // namespace

// The text follows ActiveState, and a LoadState of not-found gives NotInstalled. An unlisted
// active state such as maintenance also gives NotInstalled.
TEST(ServiceStatus, TextsOfTheSystemdStates) {
    struct Case {
        const char* load;
        const char* active;
        const char* sub;
        const char* text;
    };
    const Case cases[] = {
        {"loaded", "inactive", "dead", "Stopped"},
        {"loaded", "failed", "failed", "Stopped"},
        {"loaded", "activating", "start", "StartPending"},
        {"loaded", "active", "running", "Running"},
        {"loaded", "deactivating", "stop-sigterm", "StopPending"},
        {"loaded", "maintenance", "cleaning", "NotInstalled"},
        {"not-found", "inactive", "dead", "NotInstalled"},
    };
    for (const auto& c : cases) {
        FakeSystemctl fake(fmt::format("printf 'LoadState={}\\nActiveState={}\\nSubState={}\\n'",
                                       c.load, c.active, c.sub));
        EXPECT_EQ(status_through(fake.program()), c.text) << c.load << " " << c.active;
    }
}

// A missing program, a nonzero exit and a run past the 300 ms limit all give NotInstalled.
TEST(ServiceStatus, NotInstalledWhenSystemctlIsMissingFailsOrHangs) {
    EXPECT_EQ(status_through("/nonexistent/systemctl"), "NotInstalled");
    FakeSystemctl failing("echo 'Failed to connect to bus: No such file or directory' >&2; exit 1");
    EXPECT_EQ(status_through(failing.program()), "NotInstalled");
    FakeSystemctl hung("exec sleep 30");
    EXPECT_EQ(status_through(hung.program(), std::chrono::milliseconds(300)), "NotInstalled");
}

#else  // _WIN32

namespace {

using kavlion::platform::ScHandle;

// Widens byte by byte, so only ASCII text converts correctly; the names used here are ASCII.
std::wstring wide(std::string_view text) {
    return {text.begin(), text.end()};
}

// The stand-in service (test_service.cpp) registered under a throwaway name; deleted at the
// end of the test, also when the test fails.
class DrivenService {
  public:
    // The process id in the name keeps parallel test runs apart. Both events are manual-reset and
    // start unset, and they are named under Global so the service process can open them.
    DrivenService() : name_(fmt::format("KavlionDesktopTest{}", GetCurrentProcessId())) {
        const std::wstring prefix = L"Global\\" + wide(name_);
        go_ = CreateEventW(nullptr, TRUE, FALSE, (prefix + L".go").c_str());
        finish_ = CreateEventW(nullptr, TRUE, FALSE, (prefix + L".finish").c_str());
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    }
    ~DrivenService() {
        remove();
        if (manager_ != nullptr) CloseServiceHandle(manager_);
        CloseHandle(go_);
        CloseHandle(finish_);
    }
    DrivenService(const DrivenService&) = delete;
    DrivenService& operator=(const DrivenService&) = delete;

    const std::string& name() const { return name_; }

    // Registers desktop_test_service.exe from the test program's own folder as a demand-start
    // service, passing the service name as its argument.
    bool install() {
        wchar_t path[MAX_PATH];
        const DWORD len = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring program(path, len);
        program = program.substr(0, program.find_last_of(L'\\') + 1) + L"desktop_test_service.exe";
        const std::wstring command = L"\"" + program + L"\" " + wide(name_);
        service_ =
            CreateServiceW(manager_, wide(name_).c_str(), wide(name_).c_str(),
                           SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS |
                               SERVICE_USER_DEFINED_CONTROL | DELETE,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return service_ != nullptr;
    }
    bool start() { return StartServiceW(service_, 0, nullptr) != 0; }
    void let_start_finish() { SetEvent(go_); }
    // Makes the service report any state number.
    bool report(DWORD state) {
        SERVICE_STATUS status;
        // Control codes 128 to 255 are user-defined, so the state number is sent offset by 128.
        return ControlService(service_, 128 + state, &status) != 0;
    }
    void finish() { SetEvent(finish_); }

    // The state number as the service manager holds it, or 0 when the query fails.
    DWORD raw_state() const {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        return QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)
                   ? status.dwCurrentState
                   : 0;
    }

    // Ends the stand-in, then deletes the registration.
    void remove() {
        if (service_ == nullptr) return;
        // Both events are set, so a service still waiting to finish its start can end as well.
        let_start_finish();
        finish();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Deletion waits until the service has stopped or ten seconds have passed.
        while (raw_state() != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        DeleteService(service_);
        CloseServiceHandle(service_);
        service_ = nullptr;
    }

    // The error with which the service no longer opens (0 while it still does).
    DWORD open_error() const {
        SC_HANDLE handle = OpenServiceW(manager_, wide(name_).c_str(), SERVICE_QUERY_STATUS);
        if (handle == nullptr) return GetLastError();
        CloseServiceHandle(handle);
        return 0;
    }

  private:
    std::string name_;
    HANDLE go_ = nullptr;
    HANDLE finish_ = nullptr;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

// Also checks that the query closed every handle it opened.
ServiceStatusText status_of(const std::string& name) {
    auto text = query_service_status(ServiceManager::open(ManagerAccess::Connect), name);
    EXPECT_EQ(ScHandle::open_count(), 0u) << "a handle left open after answering " << text;
    return text;
}

// The service changes state on its own thread: ask until the expected text comes, for a while.
ServiceStatusText settled_status(const std::string& name, std::string_view expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto text = status_of(name);
    while (text != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = status_of(name);
    }
    return text;
}

}  // namespace

// Each step reports a state by control, then checks both the text and the manager's raw number.
// The state values outside the named states read as NotInstalled.
TEST(ServiceStatus, FollowsAServiceThroughEveryState) {
    DrivenService service;
    EXPECT_EQ(status_of(service.name()), "NotInstalled");
    ASSERT_TRUE(service.install()) << GetLastError();
    EXPECT_EQ(status_of(service.name()), "Stopped");

    ASSERT_TRUE(service.start()) << GetLastError();
    EXPECT_EQ(settled_status(service.name(), "StartPending"), "StartPending");
    service.let_start_finish();
    EXPECT_EQ(settled_status(service.name(), "Running"), "Running");

    struct Step {
        DWORD state;
        const char* text;
    };
    const Step steps[] = {
        {SERVICE_CONTINUE_PENDING, "ContinuePending"},
        {SERVICE_PAUSE_PENDING, "PausePending"},
        {SERVICE_PAUSED, "Paused"},
        {8, "NotInstalled"},
        {0, "NotInstalled"},
        {SERVICE_RUNNING, "Running"},
        {SERVICE_STOP_PENDING, "StopPending"},  // last: no control is taken after it
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(service.report(step.state)) << step.state << ": " << GetLastError();
        EXPECT_EQ(settled_status(service.name(), step.text), step.text) << step.state;
        EXPECT_EQ(service.raw_state(), step.state);
    }

    service.finish();
    EXPECT_EQ(settled_status(service.name(), "Stopped"), "Stopped");
    service.remove();
    EXPECT_EQ(status_of(service.name()), "NotInstalled");
    // A deleted service stays registered while any handle to it is open.
    EXPECT_EQ(service.open_error(), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
}

#endif
