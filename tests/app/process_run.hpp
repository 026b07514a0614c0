#pragma once

// Runs the kavlion executable as a child, its standard output and error going to files, and
// reads what it wrote.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavlion::test {

// The kavlion executable of this build.
std::filesystem::path kavlion_executable();

class Child {
  public:
    // Starts `program` with `args` (no shell) in this process's environment; output and error
    // are written to `out` and `err`. Fails the calling test when it cannot start.
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& out, const std::filesystem::path& err);
    ~Child();  // kills a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return handle_ != NONE; }
    // Its exit code once it has ended within `limit`, else nullopt.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
#ifndef _WIN32
    void terminate();  // SIGTERM
#endif

  private:
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t handle_ = NONE;  // a process HANDLE on Windows, a pid on Linux
    std::optional<int> exit_code_;
};

struct RunResult {
    std::optional<int> exit_code;  // nullopt: did not end in time (and was killed)
    std::string out;
    std::string err;
};

// Runs the program to its end (at most `limit`) with output and error in `folder`.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& folder,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kavlion::test
