#pragma once

#include <string_view>

namespace kavlion::platform {

// Write the bytes unchanged (no line-end translation) to the process's standard output or
// error. A process without one, as a windowed program started without a redirection, loses
// them; that is no error.
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);

}  // namespace kavlion::platform
