#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error_chain.hpp"
#include "platform/folder_access.hpp"
#include "platform/service_manager.hpp"

namespace kavlion::service {

// The display name and description under which "install" registers the service.
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Kavlion 端口转发服务";
inline constexpr std::string_view SERVICE_DESCRIPTION = "Kavlion 本地 TCP/UDP 端口转发后台服务";

// What the management commands reach outside the process. The defaults are the real ones;
// tests put in folders, a program and an output of their own.
struct ServiceCommandEnv {
    std::filesystem::path desktop_folder;  // where the desktop rules are read
    std::filesystem::path service_folder;  // where the service rules are written
    // The program that "install" registers; empty: the running executable.
    std::filesystem::path executable;
    // Receives each success line, its line feed included.
    std::function<void(std::string_view)> print;
    // Whether the account running the command counts beside the system's when the service
    // folder is looked at: not for the real commands, as an administrator's own account is not
    // the service's; tests that stand for the system with an account of their own set it.
    platform::OwnAccount own_account = platform::OwnAccount::NotTrusted;
#ifndef _WIN32
    platform::SystemctlOptions systemctl;
#endif
};

ServiceCommandEnv default_service_command_env();

// The command line of the program with one argument: "install", "uninstall", "start" and
// "stop" manage the service and print one line on success; "--service" runs the service
// host for the life of the service. Any other text, compared byte for byte, is an unknown
// command, refused before anything is touched.
core::Result<void> run_service_command(std::string_view arg);
core::Result<void> run_service_command(std::string_view arg, const ServiceCommandEnv& env);

// "未知命令: {arg}", the argument unchanged.
core::ErrorChain unknown_command_error(std::string_view arg);

// Copies the desktop rules, disabled ones included, into the service folder, which is created
// when missing; a missing desktop file copies an empty list. First the service folder is left
// as the service accepts it (repair_service_folder): each entry moved aside on the way is told
// on the output as one line, "{path} 不可信，已移到 {new path}".
core::Result<void> sync_service_rules();
core::Result<void> sync_service_rules(const ServiceCommandEnv& env);

// Gives a freshly created service its description.
core::Result<void> set_service_description(const platform::Service& service);

}  // namespace kavlion::service
