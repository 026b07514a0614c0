/*
 * Assembles the fixed application context: identity, one centred window, the base content-security
 * policy, the default icon and the given asset table. served_policy then derives the served header
 * by splicing the asset table's global script hashes into the script-src directive. Only the first
 * script-src match is extended; a policy without one passes through unchanged.
 */
#include "context/app_context.hpp"

#include <utility>

#include "context/default_icon.hpp"

namespace kavlion::context {

namespace {

// Inline styles stay allowed (the page sets a few); scripts come only from the page's origin
// plus the hash of app.js that served_policy adds.
constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: data:";

}  // namespace

AppContext generate_app_context(AssetTable assets) {
    AppContext context;
    context.identity = Identity{
        .product_name = "Kavlion",
        .version = "1.0.0",
        .identifier = "com.tevrun.kavlion",
        .package_name = "kavlion",
        .frontend_dist = "ui",
    };
    context.window = WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = "Kavlion",
        .width = 1180,
        .height = 720,
        .min_width = 980,
        .min_height = 600,
        .centered = true,
    };
    // Stored without hashes; served_policy adds them when a response is sent.
    context.security_policy = std::string(kSecurityPolicy);
    context.global_script = true;
    context.default_icon = default_icon();
    context.assets = std::move(assets);
    return context;
}

std::string served_policy(const AppContext& context) {
    std::string policy = context.security_policy;
    constexpr std::string_view directive = "script-src";
    std::size_t start = policy.find(directive);
    // No script-src directive: the policy is returned as is.
    if (start == std::string::npos) return policy;
    std::size_t end = policy.find(';', start);
    // The last directive has no trailing ';', so it runs to the end of the string.
    if (end == std::string::npos) end = policy.size();
    std::string added;
    for (const std::string& hash : context.assets.global_script_hashes) added += " " + hash;
    // For example, "script-src 'self';" becomes "script-src 'self' 'sha256-…';", with each hash
    // preceded by a space.
    policy.insert(end, added);
    return policy;
}

}  // namespace kavlion::context
