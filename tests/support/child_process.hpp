#pragma once

// Child processes for tests: started from an executable and its arguments, without a shell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlion::test {

// Where a child's standard output and error go (each file made anew); its input is then the
// null device. Without one the child shares the test's standard handles.
struct ChildOutput {
    std::filesystem::path out;
    std::filesystem::path err;
};

// Names whose value the child gets in place of this process's: a value, or nullopt for none.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// A child process in this process's environment (on Linux, changed as a test asks). It inherits every handle or descriptor the
// system lets it inherit, so a test can check that a claim is not passed on. A child still
// running when the object goes away is killed.
class ChildProcess {
  public:
    // nullopt (with the system's reason in `error`) when it cannot be started.
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::string& error,
                                             const std::optional<ChildOutput>& output = {});
#ifndef _WIN32
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::string& error,
                                             const std::optional<ChildOutput>& output,
                                             const EnvironmentChanges& environment);
#endif

    ChildProcess(ChildProcess&& other) noexcept
        : handle_(other.handle_), exit_code_(other.exit_code_) {
        other.handle_ = kNone;
    }
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // Waits up to `timeout` for the child to end; its exit code (128 + the signal for one a
    // signal ended), or nullopt.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

    // Ends the child abruptly, as a crash would, and waits for it.
    void kill();
#ifndef _WIN32
    // Asks the child to end (SIGTERM) and returns at once.
    void terminate();
#endif

  private:
    static constexpr std::intptr_t kNone = -1;
    explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNone;  // a process HANDLE on Windows, a pid on Linux
    std::optional<int> exit_code_;
};

// An executable built into the same folder as the running test program.
std::filesystem::path sibling_executable(std::string_view name);

struct RunResult {
    std::optional<int>
        exit_code;  // nullopt: did not end in time (and was killed), or did not start
    std::string out;
    std::string err;  // for one that did not start, why
};

// Runs the program to its end (at most `limit`), its output and error kept in files in
// `folder`.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& folder,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kavlion::test
