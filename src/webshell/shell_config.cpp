#include "webshell/shell_config.hpp"

namespace kavlion::webshell {

ShellConfig shell_config(const context::AppContext& context) {
    ShellConfig config;
    config.window = context.window;
    config.content_security_policy = context::served_policy(context);
    config.icon = desktop::Icon{
        .rgba = {context.default_icon.rgba.begin(), context.default_icon.rgba.end()},
        .width = context.default_icon.width,
        .height = context.default_icon.height};
    // The table's spans point at static data, so the copy may outlive the context.
    config.assets = [table = context.assets](std::string_view key) {
        return context::load_asset(table, key);
    };
    return config;
}

}  // namespace kavlion::webshell
