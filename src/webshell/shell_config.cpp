#include "webshell/shell_config.hpp"

namespace kavlion::webshell {

std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string> hashes) {
    std::string added;
    for (const std::string& hash : hashes) added += " " + hash;
    if (added.empty()) return std::string(policy);

    // Directives are separated by ';'; the hashes go at the end of script-src's sources.
    std::string out;
    bool found = false;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        out += directive;
        std::size_t name_at = directive.find_first_not_of(' ');
        if (!found && name_at != std::string_view::npos &&
            directive.substr(name_at).starts_with("script-src") &&
            (directive.size() == name_at + 10 || directive[name_at + 10] == ' ')) {
            while (out.ends_with(' ')) out.pop_back();
            out += added;
            found = true;
        }
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    if (!found) {
        while (out.ends_with(' ') || out.ends_with(';')) out.pop_back();
        if (!out.empty()) out += "; ";
        out += "script-src" + added;
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    if (key.ends_with(".png")) return "image/png";
    if (key.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace kavlion::webshell
