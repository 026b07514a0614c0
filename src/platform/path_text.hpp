#pragma once

#include <filesystem>
#include <string>

namespace kavlion::platform {

// A path as UTF-8 text for messages. Never fails: what cannot be converted is
// shown as U+FFFD on Windows and kept as its bytes on Linux.
std::string path_text(const std::filesystem::path& path);

}  // namespace kavlion::platform
