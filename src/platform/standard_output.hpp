#pragma once

#include <string_view>

namespace kavlion::platform {

// Writes the bytes unchanged (no line-end translation) to the process's standard output.
// A process without one, as a windowed program started without a redirection, loses them;
// that is no error.
void write_standard_output(std::string_view bytes);

}  // namespace kavlion::platform
