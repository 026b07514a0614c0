#pragma once

#include <cstddef>
#include <span>

#include "core/error_chain.hpp"

namespace kavlion::platform {

// Fills the buffer from the operating system's cryptographic random source.
core::Result<void> fill_secure_random(std::span<std::byte> out);

}  // namespace kavlion::platform
