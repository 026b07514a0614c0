#pragma once

#include "context/app_context.hpp"
#include "core/error_chain.hpp"
#include "webshell/shell_config.hpp"

namespace kavlion::webshell {

// This system's window shell: builds the window and the tray from the parts and the context,
// runs the event loop on the calling thread and ends the process on a normal quit. Returns
// only with the shell's error, after the shared state has been dropped.
core::ErrorChain run_window_shell(ShellParts parts, const context::AppContext& context);

}  // namespace kavlion::webshell
