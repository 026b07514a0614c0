#pragma once

#include <cstdlib>
#include <filesystem>

namespace kavlion::test {

// The kavlion executable that the tests which start the program run: the one that
// $KAVLION_PROGRAM_UNDER_TEST names, else `own`, the one of the test's build. scripts/test runs
// those tests once more against the release build, whose threads and allocator differ from a
// sanitizer build's.
inline std::filesystem::path program_under_test(std::filesystem::path own) {
    if (const char* chosen = std::getenv("KAVLION_PROGRAM_UNDER_TEST"); chosen && *chosen) {
        return chosen;
    }
    return own;
}

}  // namespace kavlion::test
