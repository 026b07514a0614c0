#pragma once

#include <filesystem>

#include "platform/process_paths.hpp"
#include "support/program_under_test.hpp"

namespace kavlion::test {

// The kavlion executable of this build, or the one the run names in its place.
inline std::filesystem::path kavlion_executable() {
    const auto self = platform::executable_path().value_or(std::filesystem::path());
    return program_under_test((self.parent_path() / KAVLION_EXE_RELATIVE).lexically_normal());
}

}  // namespace kavlion::test
