#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlion::test {

// A child process run from an executable and its arguments, without a shell.
// It inherits every handle or descriptor the system lets it inherit, so a test
// can check that a claim is not passed on. A child still running when the
// object goes away is killed.
class ChildProcess {
  public:
    // nullopt (with the system's reason in `error`) when it cannot be started.
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::string& error);

    ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // Waits up to `timeout` for the child to end; its exit code, or nullopt.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

    // Ends the child abruptly, as a crash would, and waits for it.
    void kill();

  private:
    static constexpr std::intptr_t kNone = -1;
    explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNone;  // a process HANDLE on Windows, a pid on Linux
    std::optional<int> exit_code_;
};

// An executable built into the same folder as the running test program.
std::filesystem::path sibling_executable(std::string_view name);

}  // namespace kavlion::test
