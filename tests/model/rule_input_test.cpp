/*
 * Tests read_rule_input, which reads one rule sent for creating or editing. A rule is either an
 * object or an array of six elements in the order id, name, protocol, listen, target, enabled. A
 * null or absent id means a new rule, and an id given in upper case is stored lowercase. protocol
 * is either a variant name or a single-key map whose value is null. listen is kept as raw text,
 * and unknown keys are ignored. Refusal messages are compared by prefix.
 */
#include "model/rule_input.hpp"

#include <gtest/gtest.h>

using namespace kavlion::model;
using Json = nlohmann::ordered_json;

namespace {

// Returns "<accepted>" for a successful read, so the return value can be compared with a message.
std::string input_refusal(const std::string& text) {
    auto r = read_rule_input(Json::parse(text));
    return r ? "<accepted>" : r.error();
}

}  // namespace

TEST(RuleInputReader, NewAndExistingRules) {
    const auto fresh = read_rule_input(Json::parse(
        R"({"id":null,"name":"n","protocol":"Udp","listen":" anything ","target":"t","enabled":false,"x":[1]})"));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(fresh->id);
    EXPECT_EQ(fresh->protocol, Protocol::Udp);
    EXPECT_EQ(fresh->listen, " anything ");

    // Omitting id altogether counts the same as a null id.
    const auto absent = read_rule_input(Json::parse(
        R"({"name":"n","protocol":{"Both":null},"listen":"l","target":"t","enabled":true})"));
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->id);
    EXPECT_EQ(absent->protocol, Protocol::Both);

    const auto existing = read_rule_input(Json::parse(
        R"(["6F1C2A4E-8B3D-4C5E-9F60-718293A4B5C6","n","Tcp","l","t",true])"));
    ASSERT_TRUE(existing) << existing.error();
    EXPECT_EQ(existing->id->to_string(), "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6");
    EXPECT_TRUE(existing->enabled);
}

TEST(RuleInputReader, Refusals) {
    const std::string base = R"("name":"n","listen":"l","target":"t","enabled":true)";
    // Fields are not all reported at once. {"name":"n"} also lacks listen, target and enabled, but
    // the message names only protocol; {"protocol":"Tcp"} names name.
    const std::pair<std::string, std::string> cases[] = {
        {"5", "invalid type: integer `5`, expected struct RuleInput"},
        {"null", "invalid type: null, expected struct RuleInput"},
        {R"({"name":"n"})", "missing field `protocol`"},
        {R"({"protocol":"Tcp"})", "missing field `name`"},
        {"{" + base + "}", "missing field `protocol`"},
        {"{" + base + R"(,"protocol":"tcp"})",
         "unknown variant `tcp`, expected one of `Tcp`, `Udp`, `Both`"},
        {"{" + base + R"(,"protocol":{"Tcp":0}})", "invalid type: integer `0`, expected unit"},
        {"{" + base + R"(,"protocol":{}})", "invalid value: map, expected map with a single key"},
        {"{" + base + R"(,"protocol":{"Tcp":null,"Udp":null}})",
         "invalid value: map, expected map with a single key"},
        {"{" + base + R"(,"protocol":7})", "invalid type: integer `7`, expected string or map"},
        {"{" + base + R"(,"protocol":null})", "invalid type: null, expected string or map"},
        {"{" + base + R"(,"protocol":"Tcp","id":"x"})", "UUID parsing failed: "},
        {"{" + base + R"(,"protocol":"Tcp","id":1.5})",
         "invalid type: floating point `1.5`, expected a formatted UUID string"},
        {R"({"name":"n","listen":8080,"target":"t","enabled":true,"protocol":"Tcp"})",
         "invalid type: integer `8080`, expected a string"},
        {R"({"name":"n","listen":"l","target":"t","enabled":"yes","protocol":"Tcp"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"([null,"n","Tcp"])", "invalid length 3, expected struct RuleInput with 6 elements"},
        {R"([null,"n","Tcp","l","t",true,1])", "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& [input, message] : cases) {
        // Only the expected prefix is compared, since "UUID parsing failed: " goes on with a
        // detail.
        EXPECT_EQ(input_refusal(input).substr(0, message.size()), message) << input;
    }
}
