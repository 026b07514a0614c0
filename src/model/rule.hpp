#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/protocol.hpp"
#include "model/rule_id.hpp"
#include "model/socket_address.hpp"

namespace kavlion::model {

// One forwarding rule, as the rules file stores it. A plain value: every holder
// keeps its own copy.
struct Rule {
    RuleId id;
    std::string name;
    Protocol protocol = Protocol::Tcp;
    SocketAddressV4 listen;
    std::string target;  // "host:port" or a socket-address text, resolved at start
    bool enabled = false;

    friend bool operator==(const Rule&, const Rule&) = default;
};

// A rule as the page's edit dialog sends it; `listen` is not parsed yet.
struct RuleInput {
    std::optional<RuleId> id;  // absent for a new rule
    std::string name;
    Protocol protocol = Protocol::Tcp;
    std::string listen;
    std::string target;
    bool enabled = false;

    friend bool operator==(const RuleInput&, const RuleInput&) = default;
};

// The fields of both, as their JSON objects name them and in the order of their array form.
inline constexpr std::array<std::string_view, 6> kRuleFields = {"id",     "name",   "protocol",
                                                                "listen", "target", "enabled"};

}  // namespace kavlion::model
