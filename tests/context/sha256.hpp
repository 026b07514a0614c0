#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavlion::context::test {

// An independent SHA-256 and Base64, to check the digest the build computed.
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string base64(std::string_view data);

// The test reads the source tree's files (ui/, assets/).
std::string read_source_file(std::string_view relative);

}  // namespace kavlion::context::test
