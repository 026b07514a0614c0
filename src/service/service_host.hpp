#pragma once

#include <cstdint>

#include "core/error_chain.hpp"

namespace kavlion::service {

// Hands the calling thread to the service dispatcher for the life of the service, with
// `service_main` as the service's entry. Fails when the process was not started by the
// service manager.
core::Result<void> run_service_dispatcher();

// The dispatcher's entry of the service: sets up the log file, then runs the service.
void service_main(std::uint32_t argc, char16_t** argv);

}  // namespace kavlion::service
