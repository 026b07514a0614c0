/*
 * Reports administrator rights as an effective user id of root.
 */
#include "platform/admin.hpp"

#include <unistd.h>

namespace kavlion::platform {

bool is_admin() { return geteuid() == 0; }

}  // namespace kavlion::platform
