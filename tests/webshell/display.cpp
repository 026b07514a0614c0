#include "display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kavlion::webshell::testing {
namespace {

pid_t xvfb_pid = -1;
pid_t bus_pid = -1;

void stop_children() {
    for (pid_t* pid : {&bus_pid, &xvfb_pid}) {
        if (*pid > 0) {
            kill(*pid, SIGTERM);
            waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
    }
}

// Starts a program that writes one line to descriptor 3 once it is ready, and reads that line.
bool start_reporting(const char* const* argv, pid_t* pid, std::string* line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // fork rather than posix_spawn: the child asks to end with us, also when a test crashes.
    const pid_t parent = getpid();
    *pid = fork();
    if (*pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (fds[1] == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(fds[1], 3);
        }
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(argv[0], const_cast<char**>(argv));
        _exit(127);
    }
    const int rc = *pid > 0 ? 0 : -1;
    close(fds[1]);
    close(devnull);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    pollfd wait{fds[0], POLLIN, 0};
    for (int round = 0; round < 100 && !line->ends_with('\n'); ++round) {
        if (poll(&wait, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line->append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!line->ends_with('\n')) {
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
        return false;
    }
    line->pop_back();
    return true;
}

}  // namespace

bool ensure_display(std::string* why) {
    if (std::getenv("KAVLION_TEST_XVFB")) return true;  // started by our parent
    if (xvfb_pid > 0) return true;
    const char* xvfb[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    std::string number;
    if (!start_reporting(xvfb, &xvfb_pid, &number)) {
        *why = "Xvfb could not be started (Debian package xvfb)";
        return false;
    }
    std::atexit(stop_children);
    // A session bus of our own, as a desktop session has: the tray registers on it.
    const char* bus[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr};
    std::string address;
    if (start_reporting(bus, &bus_pid, &address)) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("KAVLION_TEST_XVFB", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Xvfb has no GPU buffers to share: WebKit's buffer-sharing renderer would show nothing.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    return true;
}

}  // namespace kavlion::webshell::testing

// Font and script-engine caches that those libraries keep until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
