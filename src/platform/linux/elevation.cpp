#include "platform/elevation.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.hpp"

extern char** environ;

namespace kavlion::platform {

namespace {

namespace fs = std::filesystem;

// pkexec's exit codes for a dismissed prompt and for a refused or failed authorization.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORIZED = 127;

core::Result<fs::path> own_executable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(os_error_text(ec.value()));
    return path;
}

// Starts the program (no shell) with the standard streams of this process and nothing else:
// every other descriptor is closed in the child, so the run never holds our sockets or the
// engine lock. Signals start at their defaults, whatever this process set up.
core::Result<pid_t> spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        return std::unexpected(
            core::ErrorChain(os_error_text(spawned)).context(fmt::format("cannot run {}", args[0])));
    }
    return pid;
}

}  // namespace

std::string windows_error_text(std::uint32_t code) {
    const std::uint32_t hresult = (code & 0xFFFF) | 0x80070000u;
    if (code == ELEVATION_CANCELLED) {
        char buffer[256];
        return fmt::format("{} (0x{:08X})", strerror_r(ECANCELED, buffer, sizeof buffer), hresult);
    }
    return fmt::format("0x{:08X}", hresult);
}

core::Result<std::uint32_t> run_program_elevated(std::string_view argument,
                                                 const ElevationOptions& options) {
    fs::path program = options.program;
    if (program.empty()) {
        auto own = own_executable();
        if (!own) return std::unexpected(std::move(own.error()));
        program = std::move(*own);
    }
    const bool as_root = options.as_root.value_or(geteuid() == 0);
    std::vector<std::string> args;
    if (!as_root) args.push_back(options.pkexec.string());
    args.push_back(program.string());
    args.emplace_back(argument);

    auto pid = spawn(args);
    if (!pid) return std::unexpected(std::move(pid.error()));
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != *pid) return core::fail("等待管理员命令完成失败");

    if (WIFSIGNALED(status)) {
        // As a shell reports it: the run did not succeed, and the number names the signal.
        return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    }
    const int code = WEXITSTATUS(status);
    if (!as_root && (code == PKEXEC_DISMISSED || code == PKEXEC_NOT_AUTHORIZED)) {
        return core::fail(windows_error_text(ELEVATION_CANCELLED));
    }
    return static_cast<std::uint32_t>(code);
}

}  // namespace kavlion::platform
