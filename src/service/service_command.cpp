/*
 * Runs the service subcommands named on the command line (stop, start, install, uninstall and
 * --service) against a ServiceCommandEnv that carries the folders, the printer, the executable
 * and, off Windows, the systemctl used to reach the manager. Start and install first sync the
 * desktop rules into the service folder after repairing that folder. Install then registers the
 * program under a quoted command line ending in --service and sets the description. Every
 * service-manager failure gains one context line, and each success prints a confirmation through
 * env.print.
 */
#include "service/service_command.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "log/log.hpp"
#include "model/config_dirs.hpp"
#include "model/rules_file.hpp"
#include "model/service_name.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/process_paths.hpp"
#include "platform/standard_streams.hpp"
#include "service/command_line_quote.hpp"
#include "service/service_folder.hpp"
#include "service/service_host.hpp"
#include "service/service_program.hpp"

namespace kavlion::service {

namespace {

using platform::ManagerAccess;
using platform::Service;
using platform::ServiceAccess;
using platform::ServiceManager;
using platform::ServiceState;

// Every failing service-manager call reads the same way, over the system's error.
template <typename T>
core::Result<T> winapi(core::Result<T> result) {
    // A success passes through untouched; only an error gains the context line, with the system's
    // own message kept beneath it.
    if (result) return result;
    return std::unexpected(std::move(result.error()).context("IO error in winapi call"));
}

// On Windows env goes unused; elsewhere the manager is reached through env.systemctl.
core::Result<ServiceManager> open_manager(const ServiceCommandEnv& env, ManagerAccess access) {
#ifdef _WIN32
    (void)env;
    return winapi(ServiceManager::open(access));
#else
    return winapi(ServiceManager::open(access, env.systemctl));
#endif
}

// The handles are closed as the locals go: the service first, then the manager.
core::Result<void> stop(const ServiceCommandEnv& env) {
    auto manager = open_manager(env, ManagerAccess::Connect);
    if (!manager) return std::unexpected(std::move(manager.error()));
    auto service = winapi(manager->open_service(model::SERVICE_NAME, ServiceAccess::Stop));
    if (!service) return std::unexpected(std::move(service.error()));
    auto status = winapi(service->stop());
    if (!status) return std::unexpected(std::move(status.error()));
    // The state reported after stopping must lie in the enum's range from Stopped to Paused; a
    // value outside it becomes an error instead of the stopped message.
    const auto state = static_cast<std::uint32_t>(status->current_state);
    if (state < static_cast<std::uint32_t>(ServiceState::Stopped) ||
        state > static_cast<std::uint32_t>(ServiceState::Paused)) {
        return std::unexpected(
            core::ErrorChain(fmt::format("invalid unsigned integer for the target type: {}", state))
                .context("invalid service status value"));
    }
    env.print("服务已停止\n");
    return {};
}

core::Result<void> start(const ServiceCommandEnv& env) {
    // The sync comes before the service is opened, so a failed sync leaves the service unstarted.
    if (auto synced = sync_service_rules(env); !synced) {
        return synced;
    }
    auto manager = open_manager(env, ManagerAccess::Connect);
    if (!manager) return std::unexpected(std::move(manager.error()));
    auto service = winapi(manager->open_service(model::SERVICE_NAME, ServiceAccess::Start));
    if (!service) return std::unexpected(std::move(service.error()));
    if (auto started = winapi(service->start()); !started) return started;
    env.print("服务已启动\n");
    return {};
}

core::Result<std::string> service_command_line(const ServiceCommandEnv& env) {
    std::filesystem::path program = env.executable;
    // An empty env.executable means the running program itself; if its path cannot be read, the
    // last OS error text is reported.
    if (program.empty()) {
        auto own = platform::executable_path();
        if (!own) return core::fail(platform::last_os_error_text());
        program = std::move(*own);
    }
    const std::string text = platform::path_text(program);
    // A path that holds a nul byte is refused rather than quoted.
    if (text.find('\0') != std::string::npos) {
        return core::fail("executable path contains a nul byte");
    }
    // For example, C:\Program Files\k.exe becomes "C:\Program Files\k.exe" --service, and
    // --service is the word run_service_command routes to the dispatcher.
    return quote_command_line_argument(text) + " --service";
}

core::Result<void> install(const ServiceCommandEnv& env) {
    // Before anything is touched: the service would run the program with the system's rights.
    if (auto placed = check_service_program(env.executable); !placed) return placed;
    if (auto synced = sync_service_rules(env); !synced) {
        return synced;
    }
    auto manager = open_manager(env, ManagerAccess::CreateService);
    if (!manager) return std::unexpected(std::move(manager.error()));
    const auto command_line = service_command_line(env);
    if (!command_line) return std::unexpected(command_line.error());
    // The service is opened with ChangeConfig access only, which is what set_service_description
    // needs next.
    auto service = winapi(manager->create_service({
        .name = model::SERVICE_NAME,
        .display_name = SERVICE_DISPLAY_NAME,
        .desired_access = ServiceAccess::ChangeConfig,
        .service_type = platform::ServiceType::OwnProcess,
        .start_type = platform::ServiceStartType::Auto,
        .error_control = platform::ServiceErrorControl::Normal,
        .binary_path_name = *command_line,
    }));
    if (!service) return std::unexpected(std::move(service.error()));
    // A failed description leaves the service created; the error is returned without removing it.
    if (auto described = set_service_description(*service); !described) return described;
    env.print(fmt::format("服务 '{}' 安装成功\n", model::SERVICE_NAME));
    return {};
}

core::Result<void> uninstall(const ServiceCommandEnv& env) {
    auto manager = open_manager(env, ManagerAccess::Connect);
    if (!manager) return std::unexpected(std::move(manager.error()));
    auto service = winapi(manager->open_service(model::SERVICE_NAME, ServiceAccess::Delete));
    if (!service) return std::unexpected(std::move(service.error()));
    if (auto removed = winapi(service->remove()); !removed) return removed;
    env.print(fmt::format("服务 '{}' 已卸载\n", model::SERVICE_NAME));
    return {};
}

}  // namespace

// The executable is left empty, so service_command_line falls back to the running program's own
// path.
ServiceCommandEnv default_service_command_env() {
    ServiceCommandEnv env;
    env.desktop_folder = model::gui_config_dir();
    env.service_folder = model::service_config_dir();
    env.print = platform::write_standard_output;
    return env;
}

core::Result<void> run_service_command(std::string_view arg) {
    return run_service_command(arg, default_service_command_env());
}

// Arguments are matched exactly; any other text, an empty one included, yields the unknown-command
// error.
core::Result<void> run_service_command(std::string_view arg, const ServiceCommandEnv& env) {
    if (arg == "stop") return stop(env);
    if (arg == "start") return start(env);
    if (arg == "install") return install(env);
    if (arg == "uninstall") return uninstall(env);
    if (arg == "--service") return run_service_dispatcher();
    return std::unexpected(unknown_command_error(arg));
}

core::ErrorChain unknown_command_error(std::string_view arg) {
    return core::ErrorChain(fmt::format("未知命令: {}", arg));
}

core::Result<void> sync_service_rules() {
    return sync_service_rules(default_service_command_env());
}

core::Result<void> sync_service_rules(const ServiceCommandEnv& env) {
    const std::filesystem::path& service_folder = env.service_folder;
    // A load failure returns before the service folder is touched, so the service keeps its
    // earlier rules.
    auto rules = model::load_rules(env.desktop_folder);
    if (!rules) {
        return std::unexpected(
            std::move(rules.error()).context("读取图形界面规则失败，未同步服务配置"));
    }
    // Left as the service accepts it before anything is written into it.
    const auto told = [&env](const std::filesystem::path& from, const std::filesystem::path& to) {
        if (env.print) {
            env.print(fmt::format("{} 不可信，已移到 {}\n", platform::path_text(from),
                                  platform::path_text(to)));
        }
    };
    // The repair moves aside each entry it does not accept, reporting every move through told,
    // which prints only when env.print is set.
    if (auto repaired = repair_service_folder(service_folder, env.own_account, told); !repaired) {
        return std::unexpected(std::move(repaired.error()).context("写入 Windows 服务规则失败"));
    }
    // Links::Refuse is passed so that the rules are not written through a link placed in the
    // service folder.
    if (auto saved = model::save_rules(service_folder, *rules, platform::Links::Refuse); !saved) {
        return std::unexpected(std::move(saved.error()).context("写入 Windows 服务规则失败"));
    }
    log::info("kavlion::service", "已同步 {} 条规则到 {}", rules->size(),
              platform::path_text(service_folder));
    return {};
}

core::Result<void> set_service_description(const platform::Service& service) {
    // The description failure reads like every other service-manager failure, under the same
    // context line.
    return winapi(service.set_description(SERVICE_DESCRIPTION));
}

}  // namespace kavlion::service
