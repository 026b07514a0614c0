#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace kavlion::platform {

namespace {

// More than any `systemctl show` of three properties prints; a child that floods us is cut off.
constexpr std::size_t max_output = 64 * 1024;

// The Windows errors that the Linux side reports, with the Windows texts, so that the
// messages and the exit codes of a command agree across the systems.
constexpr int error_access_denied = 5;
constexpr int error_service_already_running = 1056;
constexpr int error_service_does_not_exist = 1060;
constexpr int error_service_not_active = 1062;
constexpr int error_service_exists = 1073;

std::unexpected<core::ErrorChain> windows_error(int code) {
    const char* message = "";
    switch (code) {
        case error_access_denied:
            message = "Access is denied.";
            break;
        case error_service_already_running:
            message = "An instance of the service is already running.";
            break;
        case error_service_does_not_exist:
            message = "The specified service does not exist as an installed service.";
            break;
        case error_service_not_active:
            message = "The service has not been started.";
            break;
        case error_service_exists:
            message = "The specified service already exists.";
            break;
    }
    return core::fail(fmt::format("{} (os error {})", message, code));
}

// A failed file call on the unit file: refusals read as Windows's access denied.
std::unexpected<core::ErrorChain> file_error(int code) {
    if (code == EACCES || code == EPERM || code == EROFS) return windows_error(error_access_denied);
    return core::fail(os_error_text(code));
}

// Runs systemctl and gives its output when it exits with status 0. systemctl's own exit
// statuses for a refused request (4) and an unknown unit (5) become the Windows errors.
core::Result<std::string> run_systemctl(const SystemctlOptions& options,
                                        std::vector<std::string> args) {
    const std::string verb = args.front();
    auto outcome = run_process(
        options.program, args,
        {.time_limit = options.time_limit, .capture_output = true, .max_output = max_output});
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    switch (outcome->exit_code) {
        case 0:
            return std::move(outcome->output);
        case 4:
            return windows_error(error_access_denied);
        case 5:
            return windows_error(error_service_does_not_exist);
    }
    return core::fail(fmt::format("{} {} failed with exit status {}", options.program.string(),
                                  verb, outcome->exit_code));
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

// Splits a command line as Windows programs split theirs: blanks and tabs outside quotes end
// a word, a quote toggles quoting, 2n backslashes before a quote give n and leave the quote
// its meaning, 2n+1 give n and a literal quote, other backslashes stand for themselves.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            if (i < line.size() && line[i] == '"') {
                word.append(n / 2, '\\');
                if (n % 2 == 1) {
                    word.push_back('"');
                    ++i;
                }
            } else {
                word.append(n, '\\');
            }
            in_word = true;
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
            ++i;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Writes one text as systemd reads a unit file's value: "%" starts a specifier and "$" a
// variable in ExecStart, so both are doubled; inside quotes backslash escapes apply, so
// backslashes, quotes, control characters and bytes that are not UTF-8 are escaped.
std::string systemd_escaped(std::string_view text, bool in_quotes) {
    const bool utf8 = core::is_valid_utf8(text);
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%') {
            out += "%%";
        } else if (c == '$' && in_quotes) {
            out += "$$";
        } else if (in_quotes && (c == '\\' || c == '"')) {
            out.push_back('\\');
            out.push_back(c);
        } else if (in_quotes && (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8))) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Words of ExecStart: the program always quoted (no prefix character can then apply), the
// arguments bare when they hold only characters without meaning to systemd.
std::string systemd_command_line(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        bool bare = i > 0 && !word.empty();
        for (const char c : word) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                               c == '/' || c == '=' || c == ':' || c == ',' || c == '+' || c == '@';
            if (!plain) bare = false;
        }
        if (i > 0) line.push_back(' ');
        // Appended piece by piece: "\"" + text builds a temporary that GCC 12 at -O3 takes
        // for an overlapping copy (-Wrestrict).
        if (bare) {
            line += word;
        } else {
            line.push_back('"');
            line += systemd_escaped(word, true);
            line.push_back('"');
        }
    }
    return line;
}

}  // namespace

core::Result<ServiceStatus> service_status_from_systemctl_show(std::string_view output) {
    const auto load = property(output, "LoadState");
    const auto active = property(output, "ActiveState");
    const auto sub = property(output, "SubState");
    if (load.empty() || active.empty()) return core::fail("systemctl gave no unit state");
    // A unit whose file was removed stays loaded while it runs; only a unit that neither
    // exists nor runs is missing.
    const bool stopped = active == "inactive" || active == "failed";
    if (load == "not-found" && stopped) return windows_error(error_service_does_not_exist);

    auto state = ServiceState{0};
    if (stopped) {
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

core::Result<std::string> systemd_unit_text(const ServiceConfig& config) {
    if (config.display_name.find_first_of("\n\r") != std::string_view::npos) {
        return core::fail("display name holds a line break");
    }
    if (config.binary_path_name.find('\0') != std::string_view::npos) {
        return core::fail("command line contains a nul byte");
    }
    const auto words = split_command_line(config.binary_path_name);
    if (words.empty()) return core::fail("command line is empty");
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={}\n"
        "Restart=no\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        systemd_escaped(config.display_name, false), systemd_command_line(words));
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

core::Result<Service> ServiceManager::create_service(const ServiceConfig& config) const {
    auto service = open_service(config.name, config.desired_access);
    if (!service) return service;
    auto text = systemd_unit_text(config);
    if (!text) return std::unexpected(std::move(text.error()));

    // O_EXCL: an existing unit is refused, never rewritten, as Windows refuses an existing
    // registration.
    const auto path = service->unit_file();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return windows_error(error_service_exists);
        return file_error(errno);
    }
    std::string_view left = *text;
    int failure = 0;
    while (!left.empty() && failure == 0) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno != EINTR) failure = errno;
        if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    ::close(fd);
    if (failure != 0) {
        // A half-written unit would be a registration with wrong values.
        ::unlink(path.c_str());
        return file_error(failure);
    }

    if (auto reloaded = service->systemctl({"daemon-reload"}); !reloaded) {
        return std::unexpected(std::move(reloaded.error()));
    }
    if (config.start_type == ServiceStartType::Auto) {
        if (auto enabled = service->systemctl({"enable", "--", service->unit_}); !enabled) {
            return std::unexpected(std::move(enabled.error()));
        }
    }
    return service;
}

void ServiceManager::close() {}

core::Result<void> Service::systemctl(std::vector<std::string> args) const {
    auto output = run_systemctl(systemctl_, std::move(args));
    if (!output) return std::unexpected(std::move(output.error()));
    return {};
}

core::Result<ServiceStatus> Service::query_status() const {
    // "--" keeps the unit name from ever being read as an option.
    auto output = run_systemctl(systemctl_,
                                {"show", "--property=LoadState,ActiveState,SubState", "--", unit_});
    if (!output) return std::unexpected(std::move(output.error()));
    return service_status_from_systemctl_show(*output);
}

core::Result<void> Service::set_description(std::string_view) const {
    return {};
}

core::Result<void> Service::start() const {
    const auto status = query_status();
    if (!status) return std::unexpected(status.error());
    if (status->current_state != ServiceState::Stopped) {
        return windows_error(error_service_already_running);
    }
    return systemctl({"start", "--no-block", "--", unit_});
}

core::Result<ServiceStatus> Service::stop() const {
    const auto status = query_status();
    if (!status) return std::unexpected(status.error());
    if (status->current_state == ServiceState::Stopped) {
        return windows_error(error_service_not_active);
    }
    if (auto stopped = systemctl({"stop", "--no-block", "--", unit_}); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    return ServiceStatus{ServiceState::StopPending};
}

core::Result<void> Service::remove() const {
    const auto path = unit_file();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return windows_error(error_service_does_not_exist);
        return file_error(errno);
    }
    if (auto disabled = systemctl({"disable", "--", unit_}); !disabled) return disabled;
    if (::unlink(path.c_str()) != 0) return file_error(errno);
    return systemctl({"daemon-reload"});
}

void Service::close() {}

}  // namespace kavlion::platform
