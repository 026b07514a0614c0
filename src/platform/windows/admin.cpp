/*
 * Answers whether the process runs as an administrator, using the shell's IsUserAnAdmin.
 */
#include "platform/admin.hpp"

#include <windows.h>
#include <shlobj.h>

namespace kavlion::platform {

bool is_admin() { return IsUserAnAdmin() != FALSE; }

}  // namespace kavlion::platform
