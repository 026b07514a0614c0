#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_chain.hpp"
#include "desktop/invoke.hpp"
#include "desktop/shell.hpp"

namespace kavlion::webshell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string start_page;  // a key of the asset table without its leading slash
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = false;
};

// Looks up an embedded file by its key ("/index.html") and gives its uncompressed bytes.
using AssetSource = std::function<std::optional<std::string>(std::string_view key)>;

// What the shell needs of the application context.
struct ShellConfig {
    WindowConfig window;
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

// The policy with the script hashes added to its script sources (a script-src directive is
// created when the policy has none).
std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string> hashes);

// The content type the shell sends for an asset key, from its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace kavlion::webshell
