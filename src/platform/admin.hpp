#pragma once

namespace kavlion::platform {

// Whether the program runs with the rights of an administrator: IsUserAnAdmin on Windows,
// an effective user id of 0 on Linux. Asked afresh on every call.
bool is_admin();

}  // namespace kavlion::platform
