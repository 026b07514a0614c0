#pragma once

#include "core/error_chain.hpp"

namespace kavlion::app {

// The program without an argument: the desktop application.
core::Result<void> run_desktop();

}  // namespace kavlion::app
