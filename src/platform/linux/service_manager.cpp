#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.hpp"

extern char** environ;

namespace kavlion::platform {

namespace {

using Clock = std::chrono::steady_clock;

// More than any `systemctl show` of three properties prints; a child that floods us is cut off.
constexpr std::size_t max_output = 64 * 1024;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reaps the child, killing it once the deadline has passed. Returns its wait status, or
// nothing when it had to be killed.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

// Runs the program with these arguments (no shell), standard input and error on /dev/null, and
// returns what it wrote to standard output if it exited with status 0 within the time limit.
core::Result<std::string> run_capturing(const SystemctlOptions& options,
                                        const std::vector<std::string>& args) {
    const std::string program = options.program.string();
    const auto deadline = Clock::now() + options.time_limit;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return core::fail(last_os_error_text());
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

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
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        return std::unexpected(core::ErrorChain(os_error_text(spawned))
                                   .context(fmt::format("cannot run {}", program)));
    }
    write_end.reset();

    std::string output;
    bool complete = false;
    char buffer[4096];
    while (!complete) {
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // time is up, or poll itself failed
        const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
        if (output.size() > max_output) break;
    }
    read_end.reset();

    // A child that did not finish its output is given no more time to exit.
    const auto status = reap(pid, complete ? deadline : Clock::now());
    if (!complete || !status) {
        return core::fail(fmt::format("{} gave no complete answer within {} ms", program,
                                      options.time_limit.count()));
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return core::fail(fmt::format("{} failed with wait status {}", program, *status));
    }
    return output;
}

// systemd's unit-name characters; anything else cannot name a unit and is refused before it
// reaches a command line.
bool is_unit_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.' ||
                        c == '\\' || c == '@';
        if (!ok) return false;
    }
    return true;
}

std::string_view property(std::string_view output, std::string_view key) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        const auto line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

}  // namespace

core::Result<ServiceStatus> service_status_from_systemctl_show(std::string_view output) {
    const auto load = property(output, "LoadState");
    const auto active = property(output, "ActiveState");
    const auto sub = property(output, "SubState");
    if (load.empty() || active.empty()) return core::fail("systemctl gave no unit state");
    if (load == "not-found") return core::fail("the unit does not exist");

    auto state = ServiceState{0};
    if (active == "inactive" || active == "failed") {
        state = ServiceState::Stopped;
    } else if (active == "activating") {
        // Waiting out the restart delay after a failure: no process runs, as with a Windows
        // service between its failure and its recovery restart.
        state =
            sub.starts_with("auto-restart") ? ServiceState::Stopped : ServiceState::StartPending;
    } else if (active == "active" || active == "reloading" || active == "refreshing") {
        state = ServiceState::Running;
    } else if (active == "deactivating") {
        state = ServiceState::StopPending;
    }
    return ServiceStatus{state};
}

core::Result<ServiceManager> ServiceManager::open(ManagerAccess access) {
    return open(access, SystemctlOptions{});
}

core::Result<ServiceManager> ServiceManager::open(ManagerAccess, SystemctlOptions systemctl) {
    return ServiceManager(std::move(systemctl));
}

core::Result<Service> ServiceManager::open_service(std::string_view name, ServiceAccess) const {
    if (!is_unit_name(name)) return core::fail(fmt::format("invalid service name {:?}", name));
    return Service(systemctl_, std::string(name) + ".service");
}

void ServiceManager::close() {}

core::Result<ServiceStatus> Service::query_status() const {
    // "--" keeps the unit name from ever being read as an option.
    auto output = run_capturing(systemctl_,
                                {"show", "--property=LoadState,ActiveState,SubState", "--", unit_});
    if (!output) return std::unexpected(std::move(output.error()));
    return service_status_from_systemctl_show(*output);
}

void Service::close() {}

}  // namespace kavlion::platform
