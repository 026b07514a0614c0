#pragma once

#include <string>
#include <string_view>

#include "core/error_chain.hpp"

namespace kavlion::webshell {

// 32 random bytes from the system's secure source, as 64 lower-case hexadecimal digits.
core::Result<std::string> make_page_secret();

// Compares without an early exit, so the time taken tells nothing about where the texts
// differ; only a difference in length ends it at once (the length is no secret).
bool same_secret(std::string_view given, std::string_view secret);

}  // namespace kavlion::webshell
