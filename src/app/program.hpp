#pragma once

#include <span>
#include <string>

#include "core/error_chain.hpp"

namespace kavlion::app {

// The program's entry: chooses the process's role from the command line and runs it.
core::Result<void> run_program();

// The role choice over an argument list, the program path first: the path alone is the
// desktop role; otherwise the first argument after it goes to the service command line and
// every further one is ignored.
core::Result<void> run_role(std::span<const std::string> arguments);

// The exit code of a run: 0 on success; else 1, after the error report on standard error.
int exit_code_of(const core::Result<void>& result);

}  // namespace kavlion::app
