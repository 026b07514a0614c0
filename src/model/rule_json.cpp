/*
 * Reads the rules file straight from its text with a JsonTextReader, so that refusals carry the
 * byte position where they were found, and writes rules back as ordered JSON objects. RuleReader
 * walks a top-level array, reading each rule as an object or a six-element array and each field
 * with a reader matched to its type. Field parsers that fail without a position return
 * unpositioned errors, which the enclosing value fills with the position the reader has reached.
 * read_rules_json renders the final error as a line and column.
 */
#include "model/rule_json.hpp"

#include <array>
#include <bitset>

#include <fmt/format.h>

#include "model/json_text_reader.hpp"

namespace kavlion::model {

namespace {

constexpr std::string_view kProtocolVariants =
    "expected one of `Tcp`, `Udp`, `Both`";

// A fault with no position yet; fix_position later supplies the place where the reader stands.
JsonError unpositioned(std::string message) { return {std::move(message), std::nullopt}; }

// Reads rule values in the manner of a typed deserialiser: each reader consumes
// its value whole or stops where the fault is.
class RuleReader {
public:
    explicit RuleReader(JsonTextReader& r) : r_(r) {}

    JsonResult<std::vector<Rule>> rules() {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
        if (*c != '[') return std::unexpected(r_.invalid_type("a sequence"));
        r_.eat();
        std::vector<Rule> out;
        // The lambda gathers the element loop into one result, stopping at the first fault, so a
        // single exit path follows it.
        auto ok = [&]() -> JsonResult<void> {
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                auto rule = this->rule();
                if (!rule) return std::unexpected(rule.error());
                out.push_back(std::move(*rule));
            }
        }();
        auto tail = end_seq();  // runs even after a fault, as it moves the position
        // An element fault outranks a fault at the closing bracket; only a positionless one takes
        // the position end_seq left behind.
        if (!ok) return std::unexpected(r_.fix_position(ok.error()));
        if (!tail) return std::unexpected(tail.error());
        return out;
    }

private:
    // Whether another element follows in a list; consumes the separating comma.
    JsonResult<bool> next_element(bool& first) {
        auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a list"));
        if (*c == ']') return false;
        // The first element needs no comma; after one, `[1,]` is refused as a trailing comma
        // rather than as a missing value.
        if (!first) {
            if (*c != ',') return std::unexpected(r_.peek_error("expected `,` or `]`"));
            r_.eat();
            c = r_.peek_ws();
            if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
            if (*c == ']') return std::unexpected(r_.peek_error("trailing comma"));
        }
        first = false;
        return true;
    }

    // Once the expected elements are read only `]` may follow: `, ]` is a trailing comma, and a
    // further element, such as a seventh field in the array form of a rule, is refused as trailing
    // characters.
    JsonResult<void> end_seq() {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a list"));
        if (*c == ']') {
            r_.eat();
            return {};
        }
        if (*c == ',') {
            r_.eat();
            if (r_.peek_ws() == ']') return std::unexpected(r_.peek_error("trailing comma"));
        }
        return std::unexpected(r_.peek_error("trailing characters"));
    }

    // Anything left before `}` is refused; a comma there is reported as a trailing comma.
    JsonResult<void> end_map() {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing an object"));
        if (*c == '}') {
            r_.eat();
            return {};
        }
        if (*c == ',') return std::unexpected(r_.peek_error("trailing comma"));
        return std::unexpected(r_.peek_error("trailing characters"));
    }

    JsonResult<void> colon() {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing an object"));
        if (*c != ':') return std::unexpected(r_.peek_error("expected `:`"));
        r_.eat();
        return {};
    }

    // The next key of an object, or nullopt at its end.
    JsonResult<std::optional<std::string>> next_key(bool& first) {
        auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing an object"));
        if (*c == '}') return std::nullopt;
        // As in next_element, but `{"a":1,}` is refused as a trailing comma and the key must start
        // with a quote.
        if (!first) {
            if (*c != ',') return std::unexpected(r_.peek_error("expected `,` or `}`"));
            r_.eat();
            c = r_.peek_ws();
            if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
        }
        first = false;
        if (*c == '}') return std::unexpected(r_.peek_error("trailing comma"));
        if (*c != '"') return std::unexpected(r_.peek_error("key must be a string"));
        r_.eat();
        auto key = r_.string_body();
        if (!key) return std::unexpected(key.error());
        return std::optional<std::string>(std::move(*key));
    }

    // A string value; `on_text` turns its text into the field or a refusal.
    template <typename T, typename F>
    JsonResult<T> string_value(std::string_view expected, F on_text) {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
        if (*c != '"') return std::unexpected(r_.invalid_type(expected));
        r_.eat();
        auto text = r_.string_body();
        if (!text) return std::unexpected(text.error());
        // A positionless refusal from on_text is placed just after the closing quote, so an
        // unknown protocol in "protocol":"Tcpx" points at the end of that string.
        JsonResult<T> value = on_text(std::move(*text));
        if (!value) return std::unexpected(r_.fix_position(value.error()));
        return value;
    }

    JsonResult<RuleId> id() {
        return string_value<RuleId>("a formatted UUID string",
                                    [](std::string text) -> JsonResult<RuleId> {
                                        auto id = RuleId::parse(text);
                                        if (!id) {
                                            return std::unexpected(unpositioned(
                                                "UUID parsing failed: " + id.error()));
                                        }
                                        return *id;
                                    });
    }

    JsonResult<std::string> text() {
        return string_value<std::string>(
            "a string", [](std::string t) -> JsonResult<std::string> { return t; });
    }

    JsonResult<SocketAddressV4> listen() {
        return string_value<SocketAddressV4>(
            "IPv4 socket address", [](std::string t) -> JsonResult<SocketAddressV4> {
                auto addr = parse_socket_address_v4(t);
                // Whatever parse_socket_address_v4 found wrong, the refusal is this one message.
                if (!addr) return std::unexpected(unpositioned("invalid IPv4 socket address syntax"));
                return *addr;
            });
    }

    JsonResult<bool> boolean() {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
        // Only `t` or `f` can start a boolean; ident checks the rest of the literal, so `tru`
        // fails there, while a number or string is consumed by invalid_type and described as the
        // wrong type.
        if (*c == 't' || *c == 'f') {
            r_.eat();
            if (auto e = r_.ident(*c == 't' ? "rue" : "alse"); !e) {
                return std::unexpected(e.error());
            }
            return *c == 't';
        }
        return std::unexpected(r_.invalid_type("a boolean"));
    }

    JsonResult<Protocol> variant_name() {
        return string_value<Protocol>(
            "variant identifier", [](std::string t) -> JsonResult<Protocol> {
                auto p = protocol_from_json_name(t);
                if (!p) {
                    return std::unexpected(unpositioned(
                        fmt::format("unknown variant `{}`, {}", t, kProtocolVariants)));
                }
                return *p;
            });
    }

    // "Tcp", or the map form {"Tcp": null}.
    JsonResult<Protocol> protocol() {
        // In the map form the key goes through variant_name, so an unknown or non-string key is
        // refused as in the plain form; the value must be the literal null, and `}` must follow at
        // once.
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
        if (*c == '"') return variant_name();
        if (*c != '{') return std::unexpected(r_.peek_error("expected value"));
        r_.eat();
        auto p = variant_name();
        if (!p) return p;
        if (auto e = colon(); !e) return std::unexpected(e.error());
        const auto v = r_.peek_ws();
        if (v == 'n') {
            r_.eat();
            if (auto e = r_.ident("ull"); !e) return std::unexpected(e.error());
        } else {
            if (!v) return std::unexpected(r_.peek_error("EOF while parsing a value"));
            return std::unexpected(r_.invalid_type("unit"));
        }
        const auto close = r_.peek_ws();
        if (!close) return std::unexpected(r_.error("EOF while parsing an object"));
        if (*close != '}') return std::unexpected(r_.error("expected value"));
        r_.eat();
        return p;
    }

    // The index is a position in kRuleFields: array_body passes the element number and object_body
    // the matched key's index.
    JsonResult<void> field(std::size_t index, Rule& rule) {
        switch (index) {
            case 0: return assign(id(), rule.id);
            case 1: return assign(text(), rule.name);
            case 2: return assign(protocol(), rule.protocol);
            case 3: return assign(listen(), rule.listen);
            case 4: return assign(text(), rule.target);
            default: return assign(boolean(), rule.enabled);
        }
    }

    template <typename T>
    static JsonResult<void> assign(JsonResult<T> value, T& into) {
        if (!value) return std::unexpected(value.error());
        into = std::move(*value);
        return {};
    }

    // Both forms run their closing check before reporting a body fault, so a positionless fault
    // such as a missing field takes the position that check reached.
    JsonResult<Rule> rule() {
        const auto c = r_.peek_ws();
        if (!c) return std::unexpected(r_.peek_error("EOF while parsing a value"));
        if (*c == '{') {
            r_.eat();
            Rule rule;
            auto body = object_body(rule);
            auto tail = end_map();
            if (!body) return std::unexpected(r_.fix_position(body.error()));
            if (!tail) return std::unexpected(tail.error());
            return rule;
        }
        if (*c == '[') {
            r_.eat();
            Rule rule;
            auto body = array_body(rule);
            auto tail = end_seq();
            if (!body) return std::unexpected(r_.fix_position(body.error()));
            if (!tail) return std::unexpected(tail.error());
            return rule;
        }
        return std::unexpected(r_.invalid_type("struct Rule"));
    }

    JsonResult<void> object_body(Rule& rule) {
        std::bitset<kRuleFields.size()> seen;
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            // Keys are compared exactly with kRuleFields; an unknown key's value is still read
            // through ignore_value, so its syntax must be valid.
            std::size_t index = kRuleFields.size();
            for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
                if (**key == kRuleFields[i]) index = i;
            }
            if (index == kRuleFields.size()) {
                if (auto e = colon(); !e) return e;
                if (auto e = r_.ignore_value(); !e) return e;
                continue;
            }
            // The duplicate is found before its colon, so nothing of its value is consumed.
            if (seen[index]) {
                return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", **key)));
            }
            if (auto e = colon(); !e) return e;
            if (auto e = field(index, rule); !e) return e;
            seen[index] = true;
        }
        // Unlike the page's rule input, the file needs all six fields, id included.
        for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
            if (!seen[i]) {
                return std::unexpected(
                    unpositioned(fmt::format("missing field `{}`", kRuleFields[i])));
            }
        }
        return {};
    }

    JsonResult<void> array_body(Rule& rule) {
        bool first = true;
        for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
            auto more = next_element(first);
            if (!more) return std::unexpected(more.error());
            // A rule array shorter than six, such as one holding only id and name, stops here with
            // "invalid length 2"; extra elements are left to end_seq in rule().
            if (!*more) {
                return std::unexpected(unpositioned(fmt::format(
                    "invalid length {}, expected struct Rule with 6 elements", i)));
            }
            if (auto e = field(i, rule); !e) return e;
        }
        return {};
    }

    JsonTextReader& r_;
};

}  // namespace

// end() runs only after a whole list, so text after the closing bracket is refused only when the
// list itself read cleanly; every error is rendered through the same reader, which holds the text
// for line and column.
std::expected<std::vector<Rule>, std::string> read_rules_json(std::string_view text) {
    JsonTextReader reader(text);
    RuleReader rules(reader);
    auto list = rules.rules();
    if (list) {
        if (auto tail = reader.end(); !tail) list = std::unexpected(tail.error());
    }
    if (!list) return std::unexpected(reader.render(list.error()));
    return std::move(*list);
}

// ordered_json keeps insertion order, so the keys come out in kRuleFields order, and the id is
// written in its 36-character lower-case form.
nlohmann::ordered_json rule_to_json(const Rule& rule) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = rule.id.to_string();
    out["name"] = rule.name;
    out["protocol"] = std::string(protocol_json_name(rule.protocol));
    out["listen"] = rule.listen.to_string();
    out["target"] = rule.target;
    out["enabled"] = rule.enabled;
    return out;
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
    // Invalid UTF-8 cannot reach here from our readers; replace rather than throw.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kavlion::model
