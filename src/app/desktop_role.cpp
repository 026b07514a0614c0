#include "app/desktop_role.hpp"

namespace kavlion::app {

// Until the desktop application exists, its role says so and fails.
core::Result<void> run_desktop() {
    return core::fail("the desktop application is not built yet");
}

}  // namespace kavlion::app
