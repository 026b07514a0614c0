#include "desktop/service_actions.hpp"

namespace kavlion::desktop {

// Not built yet: every action is refused until the elevated launch exists.
core::Result<ServiceStatusText> service_action(AppState&, std::string_view) {
    return core::fail("服务操作尚不可用");
}

}  // namespace kavlion::desktop
