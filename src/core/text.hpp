#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavlion::core {

// True for every code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends of a UTF-8 text. Bytes that do not
// form a valid sequence are never white space and stop the trim.
std::string_view trim_unicode(std::string_view text);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (U+10FFFF at most) to `out`.
void append_utf8(std::string& out, char32_t cp);

// Conversions for the Windows boundary; invalid input gives nullopt.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace kavlion::core
