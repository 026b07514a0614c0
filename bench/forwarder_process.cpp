/*
 * Starts the forwarder binary as a child process connected by two pipes and waits for its ready
 * line. Later it stops the child by closing the pipe on the child's standard input, and sends
 * SIGKILL if the child has not exited after about five seconds. make_rule builds the loopback
 * rules written to the folder the child reads.
 */
#include "forwarder_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kavlion::bench {

using namespace std::chrono_literals;

ForwarderProcess::ForwarderProcess(const std::filesystem::path& exe,
                                   const std::filesystem::path& rules_dir, bool taskset) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 file actions give the
    // child copies on 0 and 1 that lack the flag, so only those survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args;
    // With taskset, argv[0] becomes /usr/bin/taskset, which runs the forwarder limited to CPUs
    // 0-3. posix_spawn takes argv[0] as a path and does no PATH search.
    if (taskset) args = {"/usr/bin/taskset", "-c", "0-3"};
    args.push_back(exe.string());
    args.push_back(rules_dir.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open while the child lives: the forwarder reads its standard input until
    // end of file, so closing this is the stop signal.
    stdin_ = in[1];
    char line[256] = {};
    // A single read: "ready" must open the first chunk the child writes. A child that exits before
    // writing yields 0 and this process exits.
    const ssize_t n = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    if (n <= 0 || std::string(line).rfind("ready", 0) != 0) {
        std::fprintf(stderr, "forwarder did not start: %s\n", line);
        std::exit(2);
    }
}

ForwarderProcess::~ForwarderProcess() {
    ::close(stdin_);
    int status = 0;
    // Up to 100 polls 50 ms apart, about 5 s, for the child to exit on its own after seeing end of
    // file.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

model::Rule make_rule(model::Protocol protocol, std::uint16_t listen, std::uint16_t target,
                      const std::string& name) {
    model::Rule rule;
    rule.id = model::RuleId::generate().value();
    rule.name = name;
    rule.protocol = protocol;
    rule.listen = {{127, 0, 0, 1}, listen};
    rule.target = fmt::format("127.0.0.1:{}", target);
    rule.enabled = true;
    return rule;
}

}  // namespace kavlion::bench
