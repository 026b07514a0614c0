#pragma once

#include <filesystem>

#include "platform/process_paths.hpp"

namespace kavlion::test {

// The kavlion executable of this build.
inline std::filesystem::path kavlion_executable() {
    const auto self = platform::executable_path().value_or(std::filesystem::path());
    return (self.parent_path() / KAVLION_EXE_RELATIVE).lexically_normal();
}

}  // namespace kavlion::test
