#include "support/private_names.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/named_mutex.hpp"

namespace kavlion::test {

namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* call, int code) {
    return fmt::format("{}: {}", call, std::strerror(code));
}

bool write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new network namespace has its loopback down.
std::optional<std::string> loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> why;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        why = errno_text("SIOCGIFFLAGS lo", errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) why = errno_text("SIOCSIFFLAGS lo", errno);
    }
    ::close(fd);
    return why;
}

struct Namespace {
    bool entered = false;
    std::optional<std::string> why;  // nothing: entered, with its loopback up
};

Namespace enter_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int plain = errno;
        if (plain != EPERM) return {false, errno_text("unshare(CLONE_NEWNET)", plain)};
        // In a user namespace of its own the process has the capability over the network
        // namespace made with it. Its ids map to themselves, so files and the programs it
        // starts see the same user.
        const auto uid = ::geteuid();
        const auto gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return {false, errno_text("unshare(CLONE_NEWNET)", plain) + "; " +
                               errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)", errno)};
        }
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
            !write_proc("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
            return {true, errno_text("writing the user namespace's id maps", errno)};
        }
    }
    return {true, loopback_up()};
}

// The socket inode that the abstract name is bound to in this network namespace, as
// /proc/net/unix lists it ("@" and the name, last on its line).
std::optional<std::string> abstract_socket_inode(const std::string& name) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column heads
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, st, inode, path;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode)) continue;
        std::getline(fields >> std::ws, path);
        if (path == "@" + name) return inode;
    }
    return std::nullopt;
}

// "pid N, PROGRAM" of a process with a descriptor of that socket, where this user may see it.
std::optional<std::string> socket_holder(const std::string& inode) {
    const std::string link = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code read_ec;
            if (fs::read_symlink(fd.path(), read_ec) != link) continue;
            const auto program = fs::read_symlink(process.path() / "exe", read_ec);
            return fmt::format("pid {}, {}", pid, read_ec ? "program unknown" : program.string());
        }
    }
    return std::nullopt;
}

// Why the test cannot run on the machine's names: the first of them that is taken, with the
// process that holds it.
std::optional<std::string> taken_name(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto outcome = platform::acquire_named_mutex(name);
        if (!outcome) {
            return fmt::format("\"{}\" cannot be checked: {}", name, outcome.error().full());
        }
        if (!outcome->already_exists()) continue;  // held for a moment only, and given up here
        const auto inode = abstract_socket_inode(name);
        const auto holder = inode ? socket_holder(*inode) : std::nullopt;
        return fmt::format("a Kavlion running on this machine ({}) holds \"{}\"",
                           holder.value_or("a process this user cannot see"), name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> keep_names_private(const std::vector<std::string>& names) {
    static const Namespace own = enter_network_namespace();
    if (!own.why) return std::nullopt;
    if (own.entered) return "the test's own network namespace could not be set up: " + *own.why;
    // A run that is there to try the private names (as a user without rights) must not fall
    // back to the machine's names unseen.
    if (const char* mode = std::getenv("KAVLION_TEST_PRIVATE_NAMES");
        mode && std::string_view(mode) == "required") {
        return "the test's own network namespace, which this run requires, could not be made: " +
               *own.why;
    }
    const auto taken = taken_name(names);
    if (!taken) return std::nullopt;
    return *taken +
           ", and this machine gives the test no network namespace of its own, where "
           "the name would be free (" +
           *own.why + ")";
}

}  // namespace kavlion::test
