#pragma once

#include <cstdint>
#include <string_view>

#include "core/error_chain.hpp"

namespace kavlion::desktop {

// Runs this program's own executable elevated with the action word as its one argument and
// waits for it without a time limit; its exit code. Blocks: run it on a blocking pool.
core::Result<std::uint32_t> run_elevated(std::string_view argument);

}  // namespace kavlion::desktop
