#include "desktop/shell_runtime.hpp"

namespace kavlion::desktop {

namespace {

// Waiting commands are few: one worker for their tasks, a few threads for what blocks.
constexpr std::size_t SHELL_WORKERS = 1;
constexpr std::size_t SHELL_BLOCKING_THREADS = 8;

}  // namespace

runtime::Runtime& shell_runtime() {
    // Never destroyed: see the header.
    static runtime::Runtime* const instance =
        new runtime::Runtime(SHELL_WORKERS, SHELL_BLOCKING_THREADS);
    return *instance;
}

}  // namespace kavlion::desktop
