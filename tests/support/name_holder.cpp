// Holds the named mutexes given on its command line, as a running Kavlion holds its names,
// until it is ended. Writes "held" and a line break to standard output once it holds them
// all; ends with exit code 2 when one cannot be had.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "platform/named_mutex.hpp"

using namespace kavlion;

int main(int argc, char** argv) {
    std::vector<platform::NamedMutex> held;
    for (int i = 1; i < argc; ++i) {
        auto outcome = platform::acquire_named_mutex(argv[i]);
        if (!outcome || outcome->already_exists()) {
            std::fprintf(stderr, "%s: %s\n", argv[i],
                         outcome ? "already held" : outcome.error().full().c_str());
            return 2;
        }
        held.push_back(
            std::move(std::get<platform::NamedMutexOutcome::Acquired>(outcome->value).mutex));
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (true) ::pause();
}
