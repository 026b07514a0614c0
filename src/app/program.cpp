#include "app/program.hpp"

#include "app/desktop_role.hpp"
#include "app/error_report.hpp"
#include "platform/command_line.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/standard_streams.hpp"
#include "service/service_command.hpp"

namespace kavlion::app {

core::Result<void> run_role(std::span<const std::string> arguments) {
    // The system always gives the program path; an empty list is treated as the path alone.
    if (arguments.size() <= 1) return run_desktop();
    return service::run_service_command(arguments[1]);
}

core::Result<void> run_program() {
    // Both roles forward, and a rule alone may hold more sockets than a Linux session's
    // default limit allows.
    platform::raise_descriptor_limit();
    const std::vector<std::string> arguments = platform::command_line_arguments();
    return run_role(arguments);
}

int exit_code_of(const core::Result<void>& result) {
    if (result) return 0;
    platform::write_standard_error(error_report(result.error()));
    return 1;
}

}  // namespace kavlion::app
