// The rules-file text reader over arbitrary bytes: it must answer every input with
// rules or a positioned message, never crash or read out of bounds; what it accepts
// must come back the same after writing it out and reading it again. The round
// trip is asked only of valid UTF-8, the only text the rules file hands the reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "model/rule_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rules = kavlion::model::read_rules_json(text);
    if (!rules) {
        // Every refusal says where the reader stopped.
        if (rules.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    if (!kavlion::core::is_valid_utf8(text)) return 0;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& rule : *rules) array.push_back(kavlion::model::rule_to_json(rule));
    const auto again = kavlion::model::read_rules_json(kavlion::model::dump_json(array, 2));
    if (!again || *again != *rules) std::abort();
    return 0;
}
