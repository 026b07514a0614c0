#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_chain.hpp"
#include "model/rule.hpp"

namespace kavlion::model {

// Reads the text of a rules file: a JSON array of rules, each an object with the
// six fields or an array of their six values. All or nothing; the error is one
// message ending in " at line L column C".
std::expected<std::vector<Rule>, std::string> read_rules_json(std::string_view text);

// One rule as a JSON object with its six keys in declared order.
nlohmann::ordered_json rule_to_json(const Rule& rule);

// Serialises a JSON value with JSON's own escaping and nothing more: "/" and
// every character from U+007F up are written as their UTF-8 bytes.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace kavlion::model
