/*
 * Hands the argument to platform::run_program_elevated and returns its result as is.
 */
#include "desktop/elevated_run.hpp"

#include "platform/elevation.hpp"

namespace kavlion::desktop {

core::Result<std::uint32_t> run_elevated(std::string_view argument) {
    return platform::run_program_elevated(argument);
}

}  // namespace kavlion::desktop
