#pragma once

#include <filesystem>

#include "core/error_chain.hpp"

namespace kavlion::service {

// Refuses a program that the service would run with the system's rights while someone other
// than the system's accounts and the installing account may change it or a folder on the way
// to it: that one would run code with the system's rights at the next start. The error names
// the program and where to put it. An empty path is the running executable.
core::Result<void> check_service_program(const std::filesystem::path& program);

}  // namespace kavlion::service
