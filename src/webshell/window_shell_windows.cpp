/*
 * Windows entry point: builds the shell config from the context and hands both to run_shell.
 */
#include "webshell/window_shell.hpp"
#include "webshell/windows/win_shell.hpp"

namespace kavlion::webshell {

core::ErrorChain run_window_shell(ShellParts parts, const context::AppContext& context) {
    return run_shell(std::move(parts), shell_config(context));
}

}  // namespace kavlion::webshell
