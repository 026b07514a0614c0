#pragma once

#include "context/app_context.hpp"

namespace kavlion::context {

inline constexpr std::uint32_t kIconSize = 16;

// The program's 16 x 16 image: a teal rounded square with two light upright bars joined by an
// arrow pointing right. The pixels are computed at compile time and live for the whole run.
Icon default_icon();

}  // namespace kavlion::context
