#include "webshell/window_shell.hpp"

namespace kavlion::webshell {

// The Windows shell (page server, app window, tray) is put together in a later step.
core::ErrorChain run_window_shell(ShellParts parts, const context::AppContext&) {
    parts.state.reset();
    return core::ErrorChain("the Windows window shell is not built yet");
}

}  // namespace kavlion::webshell
