#include "platform/descriptor_limit.hpp"

namespace kavlion::platform {

// Sockets are handles here, limited only by the system's memory.
void raise_descriptor_limit() {}

}  // namespace kavlion::platform
