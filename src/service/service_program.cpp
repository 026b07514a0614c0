/*
 * Checks, before a service is installed, that the program it would run cannot be changed by other
 * users. An empty path is first replaced by the running executable's own path, and a fault from
 * platform::program_path_fault becomes a two-level error chain. The fault names the path it
 * concerns, which may be the program itself or a folder above it.
 */
#include "service/service_program.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/install_path.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/process_paths.hpp"

namespace kavlion::service {

core::Result<void> check_service_program(const std::filesystem::path& program) {
    std::filesystem::path path = program;
    if (path.empty()) {
        auto own = platform::executable_path();
        // When the executable's own path cannot be found, the call fails with the system's last
        // error text.
        if (!own) return core::fail(platform::last_os_error_text());
        path = std::move(*own);
    }
    const auto fault = platform::program_path_fault(path);
    if (!fault) return {};
    // A nonzero error means the owner and permissions could not be read at all, so the refusal
    // says that the check itself failed, not that the path is open to others.
    if (fault->error != 0) {
        return std::unexpected(
            core::ErrorChain(platform::os_error_text(fault->error))
                .context(
                    fmt::format("读取 {} 的所有者和权限失败", platform::path_text(fault->path)))
                .context(fmt::format("无法确认程序 {} 不可被其他用户修改，拒绝安装服务",
                                     platform::path_text(path))));
    }
#ifdef _WIN32
    return std::unexpected(
        core::ErrorChain(
            fmt::format("{} 的所有者或权限允许管理员、系统和安装服务的账户以外的用户修改",
                        platform::path_text(fault->path)))
            .context(fmt::format(
                "程序 {} 或其上层文件夹可被其他用户修改，服务会以系统权限运行它，拒绝安装服务；"
                "请把程序放到只有管理员可以修改的文件夹，例如 C:\\Program Files\\Kavlion",
                platform::path_text(path))));
#else
    return std::unexpected(
        core::ErrorChain(fmt::format("{} 的所有者或权限允许 root 和安装服务的用户以外的用户修改",
                                     platform::path_text(fault->path)))
            .context(fmt::format(
                "程序 {} 或其上层文件夹可被其他用户修改，服务会以 root 权限运行它，拒绝安装服务；"
                "请把程序放到只有 root 可以修改的文件夹，例如 /opt/kavlion",
                platform::path_text(path))));
#endif
}

}  // namespace kavlion::service
