#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace kavlion::platform {

namespace {

// The most descriptors the kernel lets a process have: an unlimited hard limit cannot be
// taken literally for the soft one.
rlim_t kernel_maximum() {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t most = 0;
    if (!(in >> most)) return 0;
    return most;
}

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) wanted = kernel_maximum();
    if (wanted == 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kavlion::platform
