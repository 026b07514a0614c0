#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "model/rule.hpp"

namespace kavlion::model {

// Reads the page's rule input from an already parsed value. The refusal is one
// message without a position; the command layer wraps it.
std::expected<RuleInput, std::string> read_rule_input(const nlohmann::ordered_json& value);

// The "{found}" words for a parsed JSON value in a wrong-type refusal.
std::string describe_json_value(const nlohmann::ordered_json& value);

}  // namespace kavlion::model
