#pragma once

// What the benchmark and the soak share: the forwarder under test as a process of
// its own, and the rules they write for it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "model/rule.hpp"

namespace kavlion::bench {

// kavlion_bench_forwarder started on a rules folder, optionally limited to four
// cores; constructed once it has printed "ready", stopped by closing its standard
// input when destroyed. Exits the calling process when it cannot be started.
class ForwarderProcess {
  public:
    ForwarderProcess(const std::filesystem::path& exe, const std::filesystem::path& rules_dir,
                     bool taskset = false);
    ~ForwarderProcess();
    ForwarderProcess(const ForwarderProcess&) = delete;
    ForwarderProcess& operator=(const ForwarderProcess&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// An enabled rule listening on 127.0.0.1:`listen` in front of 127.0.0.1:`target`.
model::Rule make_rule(model::Protocol protocol, std::uint16_t listen, std::uint16_t target,
                      const std::string& name);

}  // namespace kavlion::bench
