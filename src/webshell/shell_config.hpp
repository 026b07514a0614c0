#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/error_chain.hpp"
#include "desktop/invoke.hpp"
#include "desktop/shell.hpp"

namespace kavlion::webshell {

// Looks up an embedded file by its key ("/index.html") and gives it uncompressed.
using AssetSource = std::function<std::optional<context::DecodedAsset>(std::string_view key)>;

// What the shell needs of the application context.
struct ShellConfig {
    context::WindowConfig window;
    std::string content_security_policy;  // as sent with every response
    desktop::Icon icon;
    AssetSource assets;
};

// One page call: the command's name, its JSON arguments and where its answer goes.
using CommandHandler = std::function<void(std::string_view command,
                                          const nlohmann::ordered_json& args,
                                          desktop::Responder respond)>;
using SetupHook = std::function<core::Result<void>(desktop::Shell&)>;

// What the application hands the shell before it runs.
struct ShellParts {
    std::shared_ptr<void> state;  // owned by the shell from here on
    SetupHook setup;
    CommandHandler invoke;
    std::vector<desktop::WindowEventHandler> window_event_handlers;
};

// The shell's view of the application context: its window record, the policy as served
// (with the script hash), a copy of the default icon and the asset lookup.
ShellConfig shell_config(const context::AppContext& context);

}  // namespace kavlion::webshell
