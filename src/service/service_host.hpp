#pragma once

#include "core/error_chain.hpp"

namespace kavlion::service {

// Hands the calling thread to the service dispatcher for the life of the service, with
// `service_main` as the service's entry. Fails when the process was not started by the
// service manager.
core::Result<void> run_service_dispatcher();

}  // namespace kavlion::service
