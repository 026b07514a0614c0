/*
 * Table test of validate_rule. Each case puts listen, target and protocol on a default Rule and
 * expects either no message or the exact first failing one. Cases that fail two checks show the
 * order: a listen port of 0 is reported before an empty target, and a target port of 0 before the
 * UDP IPv4 check, as "[::1]:0" shows for all three protocols.
 */
#include "model/validate_rule.hpp"

#include <gtest/gtest.h>

using namespace kavlion::model;

namespace {

struct ValidationCase {
    std::string listen;
    std::string target;
    Protocol protocol;
    // When message is null, validate_rule must return no message for the case.
    const char* message;  // nullptr: valid
};

}  // namespace

TEST(ValidateRule, ChecksInOrder) {
    const auto P = Protocol::Tcp, U = Protocol::Udp, B = Protocol::Both;
    // Blank tests trim U+3000, tab and no-break space too. "+0" reaches the port-0 message, while
    // "-0", "+", "++1", " 80" and "80a" get the range message, and "00080" passes. Only bracketed
    // hosts meet the UDP IPv4 rule: unbracketed "::1:80" and "a:b:80" pass.
    const ValidationCase cases[] = {
        {"0.0.0.0:0", "127.0.0.1:8080", P, "监听端口不能为 0"},
        {"0.0.0.0:0", "", P, "监听端口不能为 0"},
        {"0.0.0.0:80", "  127.0.0.1:8080  ", P, nullptr},
        {"0.0.0.0:80", "\u3000127.0.0.1:8080\u3000", U, nullptr},
        {"0.0.0.0:80", "   ", P, "目标地址不能为空"},
        {"0.0.0.0:80", "\u3000\t\u00A0", P, "目标地址不能为空"},
        {"0.0.0.0:80", "127.0.0.1:0", P, "目标端口不能为 0"},
        {"0.0.0.0:80", "localhost:0", P, "目标端口不能为 0"},
        {"0.0.0.0:80", "localhost:+0", P, "目标端口不能为 0"},
        {"0.0.0.0:80", "[::1]:53", U, "UDP 目标地址必须是 IPv4"},
        {"0.0.0.0:80", "[::1]:53", B, "UDP 目标地址必须是 IPv4"},
        {"0.0.0.0:80", "[::1]:53", P, nullptr},
        {"0.0.0.0:80", "[fe80::1%3]:53", B, "UDP 目标地址必须是 IPv4"},
        {"0.0.0.0:80", "[::ffff:1.2.3.4]:53", U, "UDP 目标地址必须是 IPv4"},
        {"0.0.0.0:80", "[1:2:3:4:5:6:1.2.3.4]:53", U, "UDP 目标地址必须是 IPv4"},
        // An IPv4 part before "::" makes no IPv6 address: host and port.
        {"0.0.0.0:80", "[1.2.3.4::]:53", U, nullptr},
        {"0.0.0.0:80", "[1:1.2.3.4::]:53", B, nullptr},
        {"0.0.0.0:80", "[::1]:0", P, "目标端口不能为 0"},
        {"0.0.0.0:80", "[::1]:0", U, "目标端口不能为 0"},
        {"0.0.0.0:80", "[::1]:0", B, "目标端口不能为 0"},
        {"0.0.0.0:80", "::1:80", U, nullptr},
        {"0.0.0.0:80", "::1:80", B, nullptr},
        {"0.0.0.0:80", "localhost", P, "目标地址格式应为 host:port"},
        {"0.0.0.0:80", ":80", P, "目标主机不能为空"},
        {"0.0.0.0:80", " \u3000:80", P, "目标主机不能为空"},
        {"0.0.0.0:80", "localhost:", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:+8080", P, nullptr},
        {"0.0.0.0:80", "localhost:-1", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:-0", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:+", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:++1", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:65536", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost: 80", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:80a", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "localhost:00080", P, nullptr},
        {"0.0.0.0:80", "localhost:65535", P, nullptr},
        {"0.0.0.0:80", "a:b:80", U, nullptr},
        {"0.0.0.0:80", "[::1]", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "[::1]:99999", P, "目标端口必须是 1-65535"},
        {"0.0.0.0:80", "1.2.3.4:99999", P, "目标端口必须是 1-65535"},
    };
    for (const auto& c : cases) {
        Rule rule;
        rule.listen = *parse_socket_address_v4(c.listen);
        rule.target = c.target;
        rule.protocol = c.protocol;
        const auto got = validate_rule(rule);
        if (c.message == nullptr) {
            // The streamed *got is evaluated only when the check fails, and then got holds a
            // message.
            EXPECT_FALSE(got) << c.target << " -> " << *got;
        } else {
            // value_or turns an unexpected pass into a mismatch against "<valid>" instead of
            // reading an empty result.
            EXPECT_EQ(got.value_or("<valid>"), c.message) << c.target;
        }
    }
}

// name stays empty and the rule still validates: a non-zero listen port and a "host:port" target
// are enough.
TEST(ValidateRule, NameIsNotChecked) {
    Rule rule;
    rule.listen = *parse_socket_address_v4("127.0.0.1:1");
    rule.target = "h:1";
    EXPECT_FALSE(validate_rule(rule));
}
