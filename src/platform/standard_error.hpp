#pragma once

#include <string_view>

namespace kavlion::platform {

// Writes the bytes unchanged (no line-end translation) to the process's standard error. A
// windowed program started without a redirection has none; the bytes are lost then.
void write_standard_error(std::string_view bytes);

}  // namespace kavlion::platform
