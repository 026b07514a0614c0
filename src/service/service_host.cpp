#include "service/service_host.hpp"

namespace kavlion::service {

core::Result<void> run_service_dispatcher() {
    return core::fail("starting the service dispatcher failed");
}

}  // namespace kavlion::service
