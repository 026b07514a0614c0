#include "platform/elevation.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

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

    // The standard streams are this process's own, and nothing else reaches the run: it never
    // holds our sockets or the engine lock.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto pid = spawn_process(args.front(), rest, {.inherit_standard_streams = true});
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
