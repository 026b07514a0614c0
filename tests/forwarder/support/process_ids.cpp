/*
 * Builds per-process names, from the process id, so that concurrent test processes use separate
 * named mutexes.
 */
#include "support/process_ids.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kavlion::test {

unsigned long current_process_id() {
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

std::string unique_mutex_name(std::string_view what) {
    // For example, with what "engine" and pid 4242 the name is Global\Kavlion.Test.engine.4242.
    return fmt::format("Global\\Kavlion.Test.{}.{}", what, current_process_id());
}

}  // namespace kavlion::test
