/*
 * Reads JSON text with one position, pos_, which every routine advances past what it has consumed.
 * Strings are decoded by string_body and escape, numbers become an unsigned, signed or
 * floating-point JsonNumber, and the ignore_ routines check the syntax of values that are not kept
 * without building them. invalid_type reads the value that stands where another type was wanted so
 * its error can name it, and render turns an error's byte offset into a line and column. Here
 * error is called after the offending byte has been taken, peek_error while it is still the next
 * one.
 */
#include "model/json_text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "model/ascii_digits.hpp"

namespace kavlion::model {

namespace {

// Only the four whitespace bytes JSON allows; a form feed or vertical tab stops peek_ws.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Of a number out of double's range (the syntax checked): whether it is too large
// rather than too small, that is whether its first significant digit stands at
// 10^0 or above.
bool is_too_large(std::string_view text) {
    // Worked case: "123e400" finds its first non-zero digit with no integer digits before it, so
    // lead is 0, then 0 + 3 - 1 = 2, and 2 + 400 is not negative: too large. "0.001e-400" finds it
    // at place -3, and -3 - 400 is negative: too small.
    std::size_t i = text.starts_with('-') ? 1 : 0;
    long long lead = 0;  // power of ten of the first non-zero digit
    bool found = false;
    long long int_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++int_digits) {
        if (!found && text[i] != '0') {
            found = true;
            lead = -int_digits;  // completed below, once the count of digits is known
        }
    }
    if (found) lead += int_digits - 1;
    if (i < text.size() && text[i] == '.') {
        for (long long place = -1; ++i < text.size() && is_digit(text[i]); --place) {
            if (!found && text[i] != '0') {
                found = true;
                lead = place;
            }
        }
    }
    // A significand of only zeros is zero whatever the exponent.
    if (!found) return false;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // The cap keeps exponent * 10 from overflowing long long on an absurdly long exponent;
            // any value this large already decides the answer.
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
        }
        if (negative) exponent = -exponent;
    }
    return lead + exponent >= 0;
}

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

std::optional<char> JsonTextReader::peek_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    return peek();
}

// Digit by digit, so a fault stops on the byte that caused it, as every other fault does.
JsonResult<std::uint16_t> JsonTextReader::hex4() {
    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const int d = hex_value(text_[pos_++]);
        if (d < 0) return std::unexpected(error("invalid escape"));
        // Each digit fills the next four bits: "00e9" gives 0xE9.
        value = static_cast<std::uint16_t>(value << 4 | d);
    }
    return value;
}

// One escape sequence after its backslash; appends the character when `out` is set.
JsonResult<void> JsonTextReader::escape(std::string* out) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_++];
    // simple stays 0 only for 'u', since every simple escape maps to a non-zero character; the
    // test below relies on that.
    char simple = 0;
    switch (c) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return std::unexpected(error("invalid escape"));
    }
    if (simple != 0) {
        if (out) *out += simple;
        return {};
    }
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t cp = *first;
    // A code unit from 0xDC00 to 0xDFFF may only follow a leading one, so standing first it is
    // refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            if (text_[pos_++] != expected) {
                return std::unexpected(error("unexpected end of hex escape"));
            }
        }
        auto second = hex4();
        if (!second) return std::unexpected(second.error());
        if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00u);
    }
    if (out) core::append_utf8(*out, cp);
    return {};
}

JsonResult<std::string> JsonTextReader::string_body() {
    std::string out;
    while (true) {
        const std::size_t start = pos_;
        // Plain bytes are copied a run at a time; the cast keeps bytes of 0x80 and above from
        // reading as negative and stopping the run. Whether they form valid UTF-8 is not checked
        // here.
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20) {
            ++pos_;
        }
        out.append(text_.substr(start, pos_ - start));
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char c = text_[pos_++];
        if (c == '"') return out;
        // Only a byte below 0x20 can get here, as the run stops at nothing else besides the quote
        // and the backslash.
        if (c != '\\') return std::unexpected(error(std::string(kControlInString)));
        if (auto e = escape(&out); !e) return std::unexpected(e.error());
    }
}

// Follows string_body without building the text, so a skipped string allocates nothing; escapes go
// to skip_escape instead of escape.
JsonResult<void> JsonTextReader::ignore_string_body() {
    while (true) {
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20) {
            ++pos_;
        }
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char c = text_[pos_++];
        if (c == '"') return {};
        // A control character counts as read, as in a string that is kept.
        if (c != '\\') return std::unexpected(error(std::string(kControlInString)));
        if (auto e = skip_escape(); !e) return std::unexpected(e.error());
    }
}

// One escape of a skipped string after its backslash: any four hex digits pass,
// surrogates unpaired or not, as the value is not kept.
JsonResult<void> JsonTextReader::skip_escape() {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    switch (text_[pos_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return {};
        case 'u':
            if (auto h = hex4(); !h) return std::unexpected(h.error());
            return {};
        default:
            return std::unexpected(error("invalid escape"));
    }
}

// A skipped number: its syntax is checked, its range is not.
JsonResult<void> JsonTextReader::ignore_number() {
    if (peek() == '-') eat();
    // A missing byte reads as a NUL, which no rule below accepts.
    const auto next_or_nul = [&] { return pos_ < text_.size() ? text_[pos_++] : '\0'; };
    const char first = next_or_nul();
    // A leading zero may be followed only by a point, an exponent or the end of the number: "01"
    // fails with the 1 still unread.
    if (first == '0') {
        if (peek() && is_digit(*peek())) return std::unexpected(peek_error("invalid number"));
    } else if (is_digit(first)) {
        while (peek() && is_digit(*peek())) eat();
    } else {
        return std::unexpected(error("invalid number"));
    }
    if (peek() == '.') {
        eat();
        std::size_t digits = 0;
        while (peek() && is_digit(*peek())) eat(), ++digits;
        // "1." and "1.e5" fail here: a point needs at least one digit after it.
        if (digits == 0) return std::unexpected(peek_error("invalid number"));
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        // "1e" and "1e+" both fail here: the sign is optional but at least one digit must follow.
        if (!is_digit(next_or_nul())) return std::unexpected(error("invalid number"));
        while (peek() && is_digit(*peek())) eat();
    }
    return {};
}

// Matches the rest of a literal after its first byte, taking each byte before comparing, so "nul"
// at the end of the text reports EOF and "nulx" reports the x.
JsonResult<void> JsonTextReader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

JsonResult<JsonNumber> JsonTextReader::number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char first = text_[pos_++];
    // Digits go into a 64-bit significand while they fit; after an overflow the loop still
    // consumes the remaining digits so the whole number is read.
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
        if (pos_ < text_.size() && is_digit(text_[pos_])) {
            return std::unexpected(peek_error("invalid number"));
        }
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // The test is significand * 10 + d > UINT64_MAX rearranged so it cannot overflow
            // itself: 18446744073709551615 still fits, while 18446744073709551616 overflows on its
            // last digit and reads as a double.
            if (significand > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            ++pos_;
        }
    } else {
        return std::unexpected(error("invalid number"));
    }

    // An integer too large for 64 bits goes the floating-point way, as does any number with a
    // fraction or an exponent, even "1.0" or "1e2".
    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        ++pos_;
        std::size_t digits = 0;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_, ++digits;
        // The message tells a point at the end of the text from a point followed by some other
        // byte.
        if (digits == 0) {
            return std::unexpected(peek() ? peek_error("invalid number")
                                          : peek_error("EOF while parsing a value"));
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(text_[pos_++])) return std::unexpected(error("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }

    if (!is_float) {
        if (!negative) return JsonNumber{significand};
        const auto magnitude = significand;
        // The bound admits the most negative value: for a magnitude of 2^63, 0 - magnitude wraps
        // to 2^63 in unsigned arithmetic, which converts to -9223372036854775808.
        if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            return JsonNumber{static_cast<std::int64_t>(0 - magnitude)};
        }
        // "-0" and integers below the 64-bit range read as floating point.
    }
    double value = 0;
    const char* begin = text_.data() + start;
    const char* stop = text_.data() + pos_;
    // begin includes any minus sign, which from_chars accepts; the syntax was checked above, so
    // ptr is expected to reach stop.
    const auto [ptr, ec] = std::from_chars(begin, stop, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone then: the text tells too large from too small.
        if (is_too_large(std::string_view(begin, stop))) {
            return std::unexpected(error("number out of range"));
        }
        // A number too small for a double reads as zero with its sign kept, as "-1e-400" gives
        // -0.0.
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != stop) {
        return std::unexpected(error("invalid number"));
    }
    return JsonNumber{value};
}

JsonError JsonTextReader::invalid_type(std::string_view expected) {
    const auto wrong = [&](const std::string& found) {
        return fix_position(JsonError{fmt::format("invalid type: {}, expected {}", found, expected),
                                      std::nullopt});
    };
    // The offending value is read, not just peeked, so its text can go in the message; a malformed
    // one reports its own syntax error instead. Containers are not entered: "[" and "{" are named
    // without being consumed.
    const auto c = peek();
    if (!c) return peek_error("expected value");
    switch (*c) {
        case 'n': {
            eat();
            if (auto e = ident("ull"); !e) return e.error();
            return wrong("null");
        }
        case 't': {
            eat();
            if (auto e = ident("rue"); !e) return e.error();
            return wrong("boolean `true`");
        }
        case 'f': {
            eat();
            if (auto e = ident("alse"); !e) return e.error();
            return wrong("boolean `false`");
        }
        case '"': {
            eat();
            auto s = string_body();
            if (!s) return s.error();
            return wrong(describe_string(*s));
        }
        case '[':
            return wrong("sequence");
        case '{':
            return wrong("map");
        default:
            if (*c == '-' || is_digit(*c)) {
                auto n = number();
                if (!n) return n.error();
                return wrong(describe_number(*n));
            }
            return peek_error("expected value");
    }
}

// The key is checked as a string and skipped, as nothing is kept; whitespace before the colon is
// skipped here, and whitespace after it by the next value's peek_ws.
JsonResult<void> JsonTextReader::object_key_and_colon() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    if (auto s = ignore_string_body(); !s) return s;
    const auto colon = peek_ws();
    if (!colon) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
}

// Iterative, so a deeply nested value cannot exhaust the stack.
JsonResult<void> JsonTextReader::ignore_value() {
    // The vector stands in for the call stack: its size is the depth, and its last entry decides
    // which closer and which separator rules apply.
    std::vector<char> open;  // '[' or '{' for each enclosing container
    while (true) {
        // A value.
        const auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        bool opened = false;
        switch (*c) {
            case 'n': eat(); if (auto e = ident("ull"); !e) return e; break;
            case 't': eat(); if (auto e = ident("rue"); !e) return e; break;
            case 'f': eat(); if (auto e = ident("alse"); !e) return e; break;
            case '"': eat(); if (auto e = ignore_string_body(); !e) return e; break;
            case '[':
            case '{':
                eat();
                open.push_back(*c);
                opened = true;
                break;
            default:
                if (*c == '-' || is_digit(*c)) {
                    if (auto n = ignore_number(); !n) return n;
                    break;
                }
                return std::unexpected(peek_error("expected value"));
        }
        if (opened) {
            // An empty container closes at once; otherwise its first member follows.
            const auto next = peek_ws();
            const char close = open.back() == '[' ? ']' : '}';
            if (!next) {
                return std::unexpected(peek_error(close == ']' ? "EOF while parsing a list"
                                                               : "EOF while parsing an object"));
            }
            if (next == close) {
                eat();
                open.pop_back();
            } else {
                if (open.back() == '{') {
                    if (auto k = object_key_and_colon(); !k) return k;
                }
                continue;
            }
        }
        // After a value: a comma and the next member, or the end of containers.
        while (true) {
            // Worked case "[[1]]": after the 1 the inner ']' pops to depth 1, the loop goes on and
            // the outer ']' pops to depth 0, where the value is complete.
            if (open.empty()) return {};
            const char frame = open.back();
            const auto next = peek_ws();
            if (!next) {
                return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list"
                                                               : "EOF while parsing an object"));
            }
            // A comma before the closing bracket is refused by what must follow it:
            // a value ("expected value") or a key ("key must be a string").
            if (*next == ',') {
                eat();
                if (frame == '{') {
                    if (auto k = object_key_and_colon(); !k) return k;
                }
                // The outer loop then reads the member's value; for an object its key and colon
                // are already read.
                break;
            }
            if (*next == (frame == '[' ? ']' : '}')) {
                eat();
                open.pop_back();
                continue;
            }
            return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`"
                                                           : "expected `,` or `}`"));
        }
    }
}

// Only whitespace may follow the top-level value; anything else is reported where it starts,
// unread.
JsonResult<void> JsonTextReader::end() {
    if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

std::string JsonTextReader::render(const JsonError& e) const {
    // An error without an offset is placed at the reader's current position; offsets past the end
    // are clamped to the text's length.
    const std::size_t offset = std::min(e.offset.value_or(pos_), text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", e.message, line, offset - line_start);
}

std::string describe_number(const JsonNumber& n) {
    if (const auto* u = std::get_if<std::uint64_t>(&n.value)) return fmt::format("integer `{}`", *u);
    if (const auto* i = std::get_if<std::int64_t>(&n.value)) return fmt::format("integer `{}`", *i);
    const double d = std::get<double>(n.value);
    // Plain decimal notation, shortest form that reads back, always with a point.
    char buffer[400];
    // 400 bytes hold the fixed form of any finite double, from the 309 integer digits of the
    // largest to the 324 decimal places of the smallest; fmt is the fallback should to_chars fail.
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, d,
                                         std::chars_format::fixed);
    std::string text = ec == std::errc() ? std::string(buffer, ptr) : fmt::format("{}", d);
    // A value with no fraction prints without a point, 1e20 as "100000000000000000000", so ".0" is
    // added to mark it as floating point.
    if (text.find('.') == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", b);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kavlion::model
