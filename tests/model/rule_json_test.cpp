/*
 * Tests read_rules_json, the JSON writer and the protocol names. read_rules_json reads a JSON
 * array of rules, each an object or a six-element array. Every refusal ends with " at line L
 * column C", counting the byte where the fault shows. A rule's listen must be an IPv4 socket
 * address. Unknown keys are skipped with syntax checks alone. rule_to_json with dump_json writes
 * the six keys in order, and the reader reads the result back equal.
 */
#include "model/rule_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavlion::model;

namespace {

// The canonical id with its quotes: 38 bytes, which the column numbers below build on.
const std::string ID = "\"6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6\"";

// A valid rule object. extra_before goes in front of "id" and extra_after behind "enabled", so
// callers supply their own commas.
std::string rule_object(const std::string& extra_before = "", const std::string& extra_after = "") {
    return "{" + extra_before + "\"id\":" + ID +
           ",\"name\":\"a\",\"protocol\":\"Tcp\",\"listen\":\"127.0.0.1:80\","
           "\"target\":\"t:1\",\"enabled\":true" + extra_after + "}";
}

// Returns "<accepted>" on success, so every case compares one string.
std::string refusal(const std::string& text) {
    auto r = read_rules_json(text);
    return r ? std::string("<accepted>") : r.error();
}

struct Case {
    std::string input;
    std::string message;
};

}  // namespace

TEST(RulesJsonReader, ReferencePositions) {
    // Columns count the byte where the fault shows. For the duplicate id: "[{\"id\":" is 7 bytes,
    // ID reaches 45, then the comma and the quoted key end on byte 50, the key's closing quote.
    // The missing name is found at the "}" on byte 46.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected a sequence at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1 2]", "invalid type: integer `1`, expected struct Rule at line 1 column 2"},
        {R"([{"id":5}])",
         "invalid type: integer `5`, expected a formatted UUID string at line 1 column 8"},
        {"[{\"id\":" + ID + ",\"id\":" + ID + "}]", "duplicate field `id` at line 1 column 50"},
        {"[{\"id\":" + ID + ",\"name\":{}}]",
         "invalid type: map, expected a string at line 1 column 53"},
        {"[{\"id\":" + ID + ",\"name\":\"a\",\"protocol\":\"tcp\"}]",
         "unknown variant `tcp`, expected one of `Tcp`, `Udp`, `Both` at line 1 column 73"},
        {"[{\"id\":" + ID + ",\"name\":\"a\",\"protocol\":5}]", "expected value at line 1 column 69"},
        {"[[" + ID + ",\"a\",\"Tcp\"]]",
         "invalid length 3, expected struct Rule with 6 elements at line 1 column 51"},
        {"[{\"id\":" + ID + "}", "missing field `name` at line 1 column 46"},
        {"[{\"id\" " + ID + "}]", "expected `:` at line 1 column 8"},
        {"[{5:1}]", "key must be a string at line 1 column 3"},
        {"[\n  {\n    \"id\": " + ID +
             ",\n    \"name\": \"a\",\n    \"protocol\": \"Tcp\",\n    \"listen\": \"127.0.0.1:80\",\n"
             "    \"enabled\": true\n  }\n]",
         "missing field `target` at line 8 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.input;
}

TEST(RulesJsonReader, EveryRefusalMessage) {
    // Replaces one value inside rule_object. at is just past the "key": text. A quoted value is
    // searched from its closing quote, any other from at, up to the next comma or brace. For
    // example, with("enabled", "1") swaps "true" for 1.
    const auto with = [](const std::string& key, const std::string& value) {
        std::string obj = rule_object();
        const std::string needle = "\"" + key + "\":";
        const auto at = obj.find(needle) + needle.size();
        const auto end = obj.find_first_of(",}", obj[at] == '"' ? obj.find('"', at + 1) : at);
        return "[" + obj.replace(at, end - at, value) + "]";
    };
    // Drops the position suffix, leaving only the message text to compare.
    const auto msg = [](const std::string& text) {
        const std::string r = refusal(text);
        return r.substr(0, r.find(" at line "));
    };
    const Case cases[] = {
        {with("id", "\"nope\""), "UUID parsing failed: "},
        {with("id", "null"), "invalid type: null, expected a formatted UUID string"},
        {with("name", "true"), "invalid type: boolean `true`, expected a string"},
        {with("target", "1.5"), "invalid type: floating point `1.5`, expected a string"},
        {with("target", "-3"), "invalid type: integer `-3`, expected a string"},
        {with("target", "[]"), "invalid type: sequence, expected a string"},
        {with("protocol", "{\"Tcp\":1}"), "invalid type: integer `1`, expected unit"},
        {with("protocol", "{\"Udp\":null,\"x\":1}"), "expected value"},
        {with("protocol", "null"), "expected value"},
        {with("protocol", "[]"), "expected value"},
        {with("protocol", "true"), "expected value"},
        {with("listen", "\"localhost:8080\""), "invalid IPv4 socket address syntax"},
        {with("listen", "\"192.168.001.1:80\""), "invalid IPv4 socket address syntax"},
        {with("listen", "\"1.2.3.4:65536\""), "invalid IPv4 socket address syntax"},
        {with("listen", "\" 1.2.3.4:80\""), "invalid IPv4 socket address syntax"},
        {with("listen", "8080"), "invalid type: integer `8080`, expected IPv4 socket address"},
        {with("enabled", "\"yes\""), "invalid type: string \"yes\", expected a boolean"},
        {with("enabled", "1"), "invalid type: integer `1`, expected a boolean"},
        {"[\"x\"]", "invalid type: string \"x\", expected struct Rule"},
        {"[null]", "invalid type: null, expected struct Rule"},
        {"[" + rule_object() + ",]", "trailing comma"},
        {"[" + rule_object() + "] x", "trailing characters"},
        {"[" + rule_object() + " " + rule_object() + "]", "expected `,` or `]`"},
        {"[{\"id\":" + ID + " \"name\":\"a\"}]", "expected `,` or `}`"},
        {"[{\"id\":" + ID + ",}]", "trailing comma"},
        {"[{\"id\":" + ID, "EOF while parsing an object"},
        {"[{\"name\":\"a\\q\"}]", "invalid escape"},
        {"[{\"x\":01}]", "invalid number"},
        {"[{\"x\":-}]", "invalid number"},
        {"[{\"x\":tru}]", "expected ident"},
        {"[{\"name\":\"a", "EOF while parsing a string"},
        {"[{\"name\":\"a\nb\"}]", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"[[" + ID + ",\"a\",\"Tcp\",\"1.2.3.4:5\",\"t:1\",true,7]]", "trailing characters"},
    };
    // Each message is compared by prefix, as long as the expected message.
    for (const auto& c : cases) {
        const std::string got = msg(c.input);
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.input;
        // An expected message ending in a space, such as "UUID parsing failed: ", must also be
        // followed by a detail.
        if (c.message.back() == ' ') {
            EXPECT_GT(got.size(), c.message.size()) << c.input;
        }
    }
    // Each field is required, the id included.
    const std::pair<std::string, std::string> fields[] = {
        {"id", ID},          {"name", "\"a\""},   {"protocol", "\"Tcp\""},
        {"listen", "\"1.2.3.4:5\""}, {"target", "\"t:1\""}, {"enabled", "true"}};
    // Each pass leaves out one field, and the refusal must name exactly that field. When id is
    // left out, the object starts with name.
    for (const auto& [missing, unused] : fields) {
        std::string obj;
        for (const auto& [key, value] : fields) {
            if (key == missing) continue;
            // Formatted: GCC 12 at -O2 and above takes a literal joined to a temporary string
            // for an overlapping copy (-Wrestrict); so below.
            obj += fmt::format("{}\"{}\":{}", obj.empty() ? "" : ",", key, value);
        }
        // With all other fields valid, the only refusal left is the missing field.
        EXPECT_EQ(msg("[{" + obj + "}]"), "missing field `" + missing + "`") << obj;
    }
}

// The value of an unknown key is skipped with the syntax checks alone: no range,
// no surrogate pairing; refusals inside it read as where a value is parsed anyway.
TEST(RulesJsonReader, SkippedValuesAndNumbersOutOfRange) {
    // With the leading 1, these 400 zeros make 10^400, which overflows a double. The refusal
    // points at column 401, its last digit.
    const std::string zeros(400, '0');
    // Underflow is not a range fault: 1e-400 and 0.0001e-320 read as 0.0 and are then refused for
    // their type.
    const Case refused[] = {
        {"[{\"x\":[1,]}]", "expected value at line 1 column 10"},
        {"[{\"x\":{\"a\":1,}}]", "key must be a string at line 1 column 14"},
        {"[{\"x\":\"a\x01" "b\"}]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"[{\"name\":\"a\x01" "b\"}]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"[{\"x\":[", "EOF while parsing a list at line 1 column 7"},
        {"[{\"x\":{", "EOF while parsing an object at line 1 column 7"},
        {"[{\"x\":-", "invalid number at line 1 column 7"},
        {"[{\"x\":1.", "invalid number at line 1 column 8"},
        {"[{\"x\":1e", "invalid number at line 1 column 8"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"10e308", "number out of range at line 1 column 6"},
        {"1" + zeros, "number out of range at line 1 column 401"},
        {"1e-400", "invalid type: floating point `0.0`, expected a sequence at line 1 column 6"},
        {"0.0001e-320",
         "invalid type: floating point `0.0`, expected a sequence at line 1 column 11"},
        {"[{\"target\":1e400}]", "number out of range at line 1 column 16"},
    };
    // Compared in full, position suffix included.
    for (const auto& c : refused) {
        EXPECT_EQ(refusal(c.input), c.message) << c.input;
    }
    // Valid JSON in skipped values, whatever a read of it would say.
    for (const std::string& value : std::vector<std::string>{
             "\"\\udc00\"", "\"\\uD800\"", "\"\\uD800x\"", "1e400", "-1" + zeros + "e9",
             "[{\"\\udc00\":[-0.5e-999]}]"}) {
        // Each value goes in under key "x" ahead of id. All are accepted, though reading the lone
        // surrogates in a field the reader keeps would fail (see the last two checks of the
        // escapes test).
        auto read = read_rules_json(fmt::format("[{}]", rule_object("\"x\":" + value + ",")));
        EXPECT_TRUE(read) << value << ": " << (read ? "" : read.error());
    }
}

TEST(RulesJsonReader, AcceptedForms) {
    const std::string id = "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6";
    // Three rules. The first is an object with extra keys before and after. The second is the
    // array form with a braced id, a map protocol and port "00080". The third has its keys
    // reordered, empty name and target, an uppercase 32-digit id and a spaced protocol map.
    // Whitespace after the closing bracket is allowed.
    const std::string text =
        "[" +
        rule_object("\"comment\":{\"deep\":[1,{\"x\":null},\"\\u00e9\\ud83d\\ude00\",-1.5e3]},",
                    ",\"extra\":[[],{}]") +
        ",[\"{" + id + "}\",\"b\",{\"Both\":null},\"0.0.0.0:00080\",\"h:2\",false]" +
        ",{\"enabled\":false,\"target\":\"\",\"listen\":\"10.0.0.1:0\",\"protocol\":{ \"Udp\" : null },"
        "\"name\":\"\",\"id\":\"6F1C2A4E8B3D4C5E9F60718293A4B5C7\"}] \n";
    const auto rules = read_rules_json(text);
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->size(), 3u);
    EXPECT_EQ((*rules)[0].id.to_string(), id);
    EXPECT_EQ((*rules)[0].protocol, Protocol::Tcp);
    EXPECT_EQ((*rules)[0].listen.to_string(), "127.0.0.1:80");
    EXPECT_TRUE((*rules)[0].enabled);
    EXPECT_EQ((*rules)[1].protocol, Protocol::Both);
    // Leading zeros in the port are accepted and dropped, unlike leading zeros in an octet, which
    // are refused.
    EXPECT_EQ((*rules)[1].listen.to_string(), "0.0.0.0:80");
    EXPECT_EQ((*rules)[1].name, "b");
    EXPECT_EQ((*rules)[2].id.to_string(), "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c7");
    EXPECT_EQ((*rules)[2].protocol, Protocol::Udp);
    // Port 0 is accepted.
    EXPECT_EQ((*rules)[2].listen.port, 0);
    EXPECT_TRUE(read_rules_json("[]")->empty());
    EXPECT_TRUE(read_rules_json(" [ ] ")->empty());
}

TEST(RulesJsonReader, EscapesAndUnicodeInStrings) {
    const auto rules = read_rules_json(
        "[{\"id\":" + ID +
        R"(,"name":"\"\\\/\b\f\n\r\t\u0001\u4e2d中\ud83d\ude00","protocol":"Tcp","listen":"1.2.3.4:5","target":"t:1","enabled":true}])");
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ((*rules)[0].name, "\"\\/\b\f\n\r\t\x01中中\U0001F600");
    // A high surrogate followed by the closing quote, then a low surrogate standing alone, each
    // with its expected message.
    EXPECT_EQ(refusal("[{\"name\":\"\\ud83d\"}]").substr(0, 36), "unexpected end of hex escape at line");
    EXPECT_EQ(refusal("[{\"name\":\"\\ude00\"}]").substr(0, 36), "lone leading surrogate in hex escape");
}

// Faults inside strings stop on the byte that shows them, as every other fault does:
// the column counts that byte. The strings stand on line 2 behind " {\"name\":\"ab"
// (12 bytes) when read, behind " {\"x\":\"ab" (9 bytes) when skipped.
TEST(RulesJsonReader, EscapeAndControlFaultsStopOnTheirByte) {
    struct Fault {
        std::string input;
        std::string message;
        int line;
        int column;
    };
    const std::string read = "[\n {\"name\":\"ab";
    const std::string skip = "[\n {\"x\":\"ab";
    const std::string rest = "\",\"id\":" + ID + "}]";
    // In skipped strings the hex digits are checked but not surrogate pairing, so only syntax
    // faults appear for skip.
    const Fault faults[] = {
        {read + "\\q" + rest, "invalid escape", 2, 14},
        {read + "\\uX234" + rest, "invalid escape", 2, 15},
        {read + "\\u1X34" + rest, "invalid escape", 2, 16},
        {read + "\\u12X4" + rest, "invalid escape", 2, 17},
        {read + "\\u123X" + rest, "invalid escape", 2, 18},
        {read + "\\u12\"" + rest, "invalid escape", 2, 17},
        {read + "\\uDC00" + rest, "lone leading surrogate in hex escape", 2, 18},
        {read + "\\uD800x" + rest, "unexpected end of hex escape", 2, 19},
        {read + "\\uD800\\n" + rest, "unexpected end of hex escape", 2, 20},
        {read + "\\uD800\\u0041" + rest, "lone leading surrogate in hex escape", 2, 24},
        {read + "\\uD800\\uDC0G" + rest, "invalid escape", 2, 24},
        {read + "\\", "EOF while parsing a string", 2, 13},
        {read + "\\u", "EOF while parsing a string", 2, 14},
        {read + "\\u12", "EOF while parsing a string", 2, 16},
        {read + "\\u1X", "invalid escape", 2, 16},
        {read + "\\uD800", "EOF while parsing a string", 2, 18},
        {read + "\\uD800\\", "EOF while parsing a string", 2, 19},
        {read + "\\uD800\\u00", "EOF while parsing a string", 2, 22},
        {read + "\x01" + rest, "control character (\\u0000-\\u001F) found while parsing a string", 2, 13},
        {read + "\t" + rest, "control character (\\u0000-\\u001F) found while parsing a string", 2, 13},
        // A raw line feed is the byte read last: the next line, before its first byte.
        {read + "\n" + rest, "control character (\\u0000-\\u001F) found while parsing a string", 3, 0},
        {skip + "\\q" + rest, "invalid escape", 2, 11},
        {skip + "\\u12X4" + rest, "invalid escape", 2, 14},
        {skip + "\\u12", "EOF while parsing a string", 2, 13},
        {skip + "\x1f" + rest, "control character (\\u0000-\\u001F) found while parsing a string", 2, 10},
        {"[\n {\"x\":{\"a\x01\":1}}]", "control character (\\u0000-\\u001F) found while parsing a string", 2, 10},
    };
    for (const auto& f : faults) {
        EXPECT_EQ(refusal(f.input), f.message + " at line " + std::to_string(f.line) + " column " +
                                        std::to_string(f.column))
            << f.input;
    }
}

TEST(RuleJsonWriter, SixKeysInOrderWithMinimalEscaping) {
    Rule rule;
    rule.id = *RuleId::parse("6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6");
    // The explicit length 20 covers the whole literal: 14 single bytes plus 3 bytes each for 中 and
    // 文.
    rule.name = std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f 中文", 20);
    rule.protocol = Protocol::Both;
    // The highest address and port, to check the full range of listen formatting.
    rule.listen = {{255, 255, 255, 255}, 65535};
    rule.target = "example.com:443";
    rule.enabled = true;
    EXPECT_EQ(dump_json(rule_to_json(rule)),
              R"({"id":"6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6","name":"q\"b\\/\b\t\n\f\r\u0001\u001f)"
              "\x7f"
              R"( 中文","protocol":"Both","listen":"255.255.255.255:65535","target":"example.com:443","enabled":true})");
    // What the writer writes, the reader reads back unchanged.
    const auto back = read_rules_json("[" + dump_json(rule_to_json(rule), 2) + "]");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[0], rule);
}

// display gives the labels shown to users, while the JSON names are matched with their exact case.
TEST(Protocol, NamesAndLabels) {
    EXPECT_EQ(display(Protocol::Tcp), "TCP");
    EXPECT_EQ(display(Protocol::Udp), "UDP");
    EXPECT_EQ(display(Protocol::Both), "TCP+UDP");
    EXPECT_EQ(protocol_json_name(Protocol::Both), "Both");
    EXPECT_EQ(protocol_from_json_name("Udp"), Protocol::Udp);
    EXPECT_FALSE(protocol_from_json_name("UDP"));
}
