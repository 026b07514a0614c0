/*
 * Runs child programs through posix_spawn with chosen standard streams, no descriptors above 2 and
 * default signal state; run_process also waits for them under an optional time limit. run_process
 * points the child's stdout at a close-on-exec pipe, drains the pipe with collect and then reaps
 * the child with reap. Both steps share one deadline computed at the start, so the limit covers
 * reading and waiting together.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/fd.hpp"
#include "platform/os_error.hpp"

// The calling process's environment, handed unchanged to each spawned child.
extern char** environ;

namespace kavlion::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Turns the deadline into a poll timeout: no deadline gives -1 (wait forever), a passed deadline
// gives 0, and the rest is rounded up, so 1.2 ms left waits 2 ms.
int remaining_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reaps the child, killing it once the deadline has passed. Returns its wait status, or
// nothing when it had to be killed.
std::optional<int> reap(pid_t pid, std::optional<Clock::time_point> deadline) {
    int status = 0;
    // With no deadline a blocking waitpid suffices, retried only when a signal interrupts it.
    if (!deadline) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return std::nullopt;
        }
        return status;
    }
    // Polls with WNOHANG every 5 ms, so a child that ends early is reaped within about that
    // interval.
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= *deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The blocking wait after SIGKILL collects the killed child, so it is not left as a zombie.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

// Reads the child's output until it closes it, the deadline passes or it says too much.
// True when the output is complete.
bool collect(int fd, std::optional<Clock::time_point> deadline, std::size_t limit,
             std::string& output) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;  // time is up, or poll itself failed
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the child closed its output, which is the complete case; a read error
        // is not.
        if (n <= 0) return n == 0;
        output.append(buffer, static_cast<std::size_t>(n));
        // The check comes after appending, so output can exceed limit by up to one 4096-byte read
        // before this returns false.
        if (output.size() > limit) return false;
    }
}

}  // namespace

core::Result<pid_t> spawn_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const SpawnOptions& options) {
    const std::string path = program.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.inherit_standard_streams) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.output, 1);
    } else if (!options.inherit_standard_streams) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // Asio's sockets are not close-on-exec; nothing above the three standard descriptors
    // may reach the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with no blocked and no ignored signals, whatever this process set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // argv[0] is the program path itself, followed by args and the null pointer that ends the
    // list.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        return std::unexpected(
            core::ErrorChain(os_error_text(spawned)).context(fmt::format("cannot run {}", path)));
    }
    return pid;
}

core::Result<ProcessOutcome> run_process(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const RunOptions& options) {
    const std::string path = program.string();
    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;

    Fd read_end, write_end;
    if (options.capture_output) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child, which gets the write end only as
        // its duplicated stdout.
        if (pipe2(fds, O_CLOEXEC) != 0) return core::fail(last_os_error_text());
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    const auto pid = spawn_process(program, args, {.output = write_end.get()});
    if (!pid) return std::unexpected(pid.error());
    // The parent drops its write end right after spawning; otherwise the pipe would never reach
    // end of file while this process still held a writer.
    write_end.reset();

    ProcessOutcome outcome;
    bool complete = true;
    if (options.capture_output) {
        // Output is drained before reaping, so a child blocked on a full pipe can go on and exit.
        complete = collect(read_end.get(), deadline, options.max_output, outcome.output);
        read_end.reset();
    }

    // A child that did not finish its output is given no more time to exit.
    const auto status = reap(*pid, complete ? deadline : std::optional(Clock::now()));
    // Incomplete or overlong output, a killed child and a failed wait all produce the same error.
    if (!complete || !status) {
        return core::fail(fmt::format("{} gave no complete answer", path));
    }
    // A child ended by a signal reports its raw wait status instead of an exit code.
    if (!WIFEXITED(*status)) {
        return core::fail(fmt::format("{} ended with wait status {}", path, *status));
    }
    outcome.exit_code = WEXITSTATUS(*status);
    return outcome;
}

}  // namespace kavlion::platform
