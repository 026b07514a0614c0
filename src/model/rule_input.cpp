/*
 * Reads a rule input from an already parsed JSON value, accepting either an object keyed by the
 * six field names or an array holding the values in kRuleFields order. Both forms pass each field
 * to read_field, whose index selects the reader for that field and stores its result in the
 * RuleInput. Each reader refuses a wrong kind of value with an "invalid type" message worded by
 * describe_json_value. The first refusal ends the read and is returned as plain text.
 */
#include "model/rule_input.hpp"

#include <array>
#include <bitset>

#include <fmt/format.h>

#include "model/json_text_reader.hpp"

namespace kavlion::model {

namespace {

using Json = nlohmann::ordered_json;
using Refusal = std::unexpected<std::string>;

Refusal invalid_type(const Json& v, std::string_view expected) {
    return Refusal(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

std::expected<std::string, std::string> read_string(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

// Null and absence both leave id empty, as for a new rule; a string must parse as a RuleId, and
// the parser's own message is kept behind a prefix.
std::expected<std::optional<RuleId>, std::string> read_id(const Json& v) {
    if (v.is_null()) return std::optional<RuleId>();
    if (!v.is_string()) return invalid_type(v, "a formatted UUID string");
    auto id = RuleId::parse(v.get_ref<const std::string&>());
    if (!id) return Refusal("UUID parsing failed: " + id.error());
    return std::optional<RuleId>(*id);
}

// Accepts "Tcp" or the single-key map {"Tcp": null}; {"Tcp": 1} is refused as a wrong type for
// unit, while {} or a two-key map fails the size check.
std::expected<Protocol, std::string> read_protocol(const Json& v) {
    const auto variant = [](const std::string& name) -> std::expected<Protocol, std::string> {
        auto p = protocol_from_json_name(name);
        if (!p) {
            return Refusal(fmt::format(
                "unknown variant `{}`, expected one of `Tcp`, `Udp`, `Both`", name));
        }
        return *p;
    };
    if (v.is_string()) return variant(v.get_ref<const std::string&>());
    if (!v.is_object()) return invalid_type(v, "string or map");
    if (v.size() != 1) return Refusal("invalid value: map, expected map with a single key");
    const auto only = v.begin();
    auto p = variant(only.key());
    if (!p) return p;
    if (!only.value().is_null()) return invalid_type(only.value(), "unit");
    return p;
}

std::expected<bool, std::string> read_bool(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::expected<void, std::string> read_field(std::size_t index, const Json& v, RuleInput& out) {
    const auto store = [](auto value, auto& into) -> std::expected<void, std::string> {
        if (!value) return Refusal(std::move(value.error()));
        into = std::move(*value);
        return {};
    };
    // The cases follow kRuleFields order; any index from 5 up reads enabled.
    switch (index) {
        case 0: return store(read_id(v), out.id);
        case 1: return store(read_string(v), out.name);
        case 2: return store(read_protocol(v), out.protocol);
        case 3: return store(read_string(v), out.listen);
        case 4: return store(read_string(v), out.target);
        default: return store(read_bool(v), out.enabled);
    }
}

}  // namespace

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
            return describe_number(JsonNumber{v.get<std::uint64_t>()});
        case Json::value_t::number_integer:
            return describe_number(JsonNumber{v.get<std::int64_t>()});
        case Json::value_t::number_float: return describe_number(JsonNumber{v.get<double>()});
        case Json::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unit value";
    }
}

std::expected<RuleInput, std::string> read_rule_input(const Json& value) {
    RuleInput out;
    if (value.is_array()) {
        for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
            // An array of four values stops at i = 4 with "invalid length 4"; the four present
            // values are read first, so a bad one among them is reported instead.
            if (i >= value.size()) {
                return Refusal(fmt::format(
                    "invalid length {}, expected struct RuleInput with 6 elements", i));
            }
            if (auto e = read_field(i, value[i], out); !e) return Refusal(std::move(e.error()));
        }
        // Extra elements are refused only after all six values read cleanly, and the message gives
        // the full length, 7 for seven elements.
        if (value.size() > kRuleFields.size()) {
            return Refusal(fmt::format("invalid length {}, expected fewer elements in array",
                                       value.size()));
        }
        return out;
    }
    if (!value.is_object()) return invalid_type(value, "struct RuleInput");

    std::bitset<kRuleFields.size()> seen;
    for (const auto& [key, field] : value.items()) {
        std::size_t index = kRuleFields.size();
        for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
            if (key == kRuleFields[i]) index = i;
        }
        // Unknown keys are skipped, and their values are not checked.
        if (index == kRuleFields.size()) continue;
        if (seen[index]) return Refusal(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        if (auto e = read_field(index, field, out); !e) return Refusal(std::move(e.error()));
    }
    // The check starts at 1 because id may be left out; every other field is required.
    for (std::size_t i = 1; i < kRuleFields.size(); ++i) {
        if (!seen[i]) return Refusal(fmt::format("missing field `{}`", kRuleFields[i]));
    }
    return out;
}

}  // namespace kavlion::model
