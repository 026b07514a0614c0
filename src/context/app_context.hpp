#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlion::context {

// Who the program is. Fixed at build time; the Windows version resource carries the same values.
struct Identity {
    std::string product_name;   // "Kavlion"
    std::string version;        // "1.0.0"
    std::string identifier;     // "com.tevrun.kavlion"
    std::string package_name;   // "kavlion"
    std::string frontend_dist;  // "ui": the folder the asset table is built from
};

// The program's one window. Everything not listed keeps the shell's default: shown at start,
// resizable, can be maximised, minimised and closed.
struct WindowConfig {
    std::string label;  // "main": the tray handlers find the window by it
    std::string url;    // "index.html": the start page, a key of the asset table without its "/"
    std::string title;  // "Kavlion"
    int width = 0;      // logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = false;  // no position given: centred on the screen when created
};

// The default window icon, lent to the tray as well: RGBA, 8 bits a channel, rows top down,
// alpha not premultiplied.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes of static data
};

// One embedded file, stored Brotli-compressed.
struct Asset {
    std::string_view key;        // "/index.html", "/app.js", "/styles.css"
    std::string_view mime_type;  // with its charset, usable as a Content-Type value
    std::span<const std::uint8_t> compressed;
};

// Inline-script hashes of one page.
struct PageScriptHashes {
    std::string page;                 // asset key
    std::vector<std::string> hashes;  // hash-source form, quotes included
};

// The embedded front end: the three files and the script hashes that belong to the policy.
struct AssetTable {
    std::span<const Asset> assets;
    // Hash sources added to script-src when a page is served: the one of app.js, in the form
    // 'sha256-<44 Base64 characters>' (53 characters with the quotes).
    std::vector<std::string> global_script_hashes;
    std::vector<PageScriptHashes> inline_script_hashes;  // "/index.html" with none
};

// The fixed configuration the desktop hands to the window shell before its event loop starts.
struct AppContext {
    Identity identity;
    WindowConfig window;
    // The content-security policy, without the script hashes (see served_policy).
    std::string security_policy;
    // The shell puts its command bridge (window.kavlion.invoke) into every page before any
    // page script runs.
    bool global_script = true;
    Icon default_icon;
    AssetTable assets;
};

// The asset table built into the program: the three files of ui/ and the hash of app.js, both
// produced when the program was built.
AssetTable embedded_assets();

// Assembles the context around the given asset table. Reads nothing else; does not fail.
AppContext generate_app_context(AssetTable assets);

// The policy as a shell sends it with every response: the fixed policy with the global script
// hashes appended to its script-src directive.
std::string served_policy(const AppContext& context);

// An embedded file as served: decompressed bytes and their MIME type.
struct DecodedAsset {
    std::string bytes;
    std::string_view mime_type;  // e.g. "text/html; charset=utf-8"
};

// Looks up `key` exactly ("/index.html"; shells strip query and fragment first) and decompresses
// it. nullopt when no such file is embedded. The data is our own, checked by the tests, so a
// decoding failure means a broken build: it ends the process with a message.
std::optional<DecodedAsset> load_asset(const AssetTable& table, std::string_view key);

}  // namespace kavlion::context
