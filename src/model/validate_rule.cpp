/*
 * Checks a rule in a fixed order and returns the message of the first check that fails. The order
 * is: listen port, non-empty trimmed target, then the target as IPv4, as bracketed IPv6 (refused
 * for a rule with UDP) or as host:port.
 */
#include "model/validate_rule.hpp"

#include "core/text.hpp"

namespace kavlion::model {

std::optional<std::string> validate_rule(const Rule& rule) {
    if (rule.listen.port == 0) return "监听端口不能为 0";

    const std::string_view target = core::trim_unicode(rule.target);
    if (target.empty()) return "目标地址不能为空";

    if (auto v4 = parse_socket_address_v4(target)) {
        if (v4->port == 0) return "目标端口不能为 0";
        return std::nullopt;
    }
    if (auto v6_port = parse_socket_address_v6_port(target)) {
        if (*v6_port == 0) return "目标端口不能为 0";
        if (has_udp(rule.protocol)) return "UDP 目标地址必须是 IPv4";
        return std::nullopt;
    }

    // Any other text splits at its last ':'. 'example.com:443' gives host 'example.com' and port
    // 443, while 'host:' fails the port parse.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return "目标地址格式应为 host:port";
    if (core::trim_unicode(target.substr(0, colon)).empty()) return "目标主机不能为空";
    const auto port = parse_port(target.substr(colon + 1));
    if (!port) return "目标端口必须是 1-65535";
    if (*port == 0) return "目标端口不能为 0";
    return std::nullopt;
}

}  // namespace kavlion::model
