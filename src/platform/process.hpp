#pragma once

// Starting other programs. Linux only: a Windows child inherits only the handles made
// inheritable, and the program's one launch there (the elevated run) inherits none.
#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error_chain.hpp"

namespace kavlion::platform {

struct SpawnOptions {
    // Whether the child shares this process's standard input, output and error; else each
    // is /dev/null.
    bool inherit_standard_streams = false;
    // A descriptor that becomes the child's standard output, unless it is -1.
    int output = -1;
};

// Starts the program with these arguments (argv[0] is the program path), without a shell,
// and answers its process id; the caller reaps it. The child gets none of this process's
// descriptors above 2 (sockets included: a child must not keep the engine's ports or
// connections open) and no blocked or ignored signals. Every program the process starts
// goes through here.
core::Result<pid_t> spawn_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const SpawnOptions& options);

struct RunOptions {
    // A child still running after this long is killed and the run fails; nullopt waits for
    // as long as the child runs.
    std::optional<std::chrono::milliseconds> time_limit;
    // Whether the child's standard output is collected; else it goes to /dev/null.
    bool capture_output = false;
    // A child that writes more than this is cut off, killed, and the run fails.
    std::size_t max_output = 64 * 1024;
};

struct ProcessOutcome {
    int exit_code = 0;
    std::string output;  // empty unless captured
};

// Starts the program as spawn_process does, with /dev/null as standard input and standard
// error, and waits for it to end. Fails when the program cannot be started, is ended by a
// signal, runs past the time limit or floods its output; an exit code other than 0 is the
// caller's to judge.
core::Result<ProcessOutcome> run_process(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const RunOptions& options);

}  // namespace kavlion::platform

#endif
