#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavlion::model {

// A refusal of the JSON text reader. `offset` is the number of bytes consumed when
// the fault was found; a fault raised without a position (a missing field, say)
// gets one when it leaves the value it belongs to.
struct JsonError {
    std::string message;
    std::optional<std::size_t> offset;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

struct JsonNumber {
    std::variant<std::uint64_t, std::int64_t, double> value;
};

// The low-level pieces of a strict, position-reporting JSON reader over UTF-8 text.
// The typed readers (the rules file) are built from these. Every function that
// fails leaves the position where the fault was found.
class JsonTextReader {
public:
    explicit JsonTextReader(std::string_view text) : text_(text) {}

    // Skips white space and returns the next byte without consuming it.
    std::optional<char> peek_ws();
    std::optional<char> peek() const {
        return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
    }
    void eat() { ++pos_; }
    std::size_t position() const { return pos_; }

    // A fault at the current position.
    JsonError error(std::string message) const { return {std::move(message), pos_}; }
    // A fault found by looking at the next byte: that byte counts as consumed.
    JsonError peek_error(std::string message) const {
        return {std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_};
    }
    // Gives a position-less fault the current position.
    JsonError fix_position(JsonError e) const {
        if (!e.offset) e.offset = pos_;
        return e;
    }

    // The rest of a string whose opening quote has been consumed.
    JsonResult<std::string> string_body();
    // The rest of a literal whose first byte has been consumed ("ull" of null).
    JsonResult<void> ident(std::string_view rest);
    // A number starting at the current byte ('-' or a digit).
    JsonResult<JsonNumber> number();
    // Consumes a scalar value (not an object or array) and describes it as a
    // wrong type: "invalid type: {found}, expected {what}".
    JsonError invalid_type(std::string_view expected);
    // Skips one complete value of any kind, checking its syntax.
    JsonResult<void> ignore_value();
    // Refuses anything but white space after the top-level value.
    JsonResult<void> end();

    // "{message} at line L column C".
    std::string render(const JsonError& e) const;

private:
    JsonResult<void> ignore_string_body();
    JsonResult<void> ignore_number();
    JsonResult<void> skip_escape();
    JsonResult<void> escape(std::string* out);
    JsonResult<std::uint16_t> hex4();
    JsonResult<void> object_key_and_colon();

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The "{found}" words of a wrong-type refusal for a number.
std::string describe_number(const JsonNumber& n);
// The "{found}" words for a string: string "text" with control characters escaped.
std::string describe_string(std::string_view s);

}  // namespace kavlion::model
