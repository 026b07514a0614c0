#pragma once

#include <optional>
#include <string>

#include "model/rule.hpp"

namespace kavlion::model {

// Whether a rule may be saved or started: nothing, or the one message of the first
// failing check. Resolves nothing and reads no state.
std::optional<std::string> validate_rule(const Rule& rule);

}  // namespace kavlion::model
