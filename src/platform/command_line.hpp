#pragma once

#include <string>
#include <vector>

namespace kavlion::platform {

// The process's command line split by the system's standard rules, the program path first,
// as UTF-8. On Windows CommandLineToArgvW over GetCommandLineW; a text that is not valid
// UTF-16 has each unpaired surrogate replaced by U+FFFD. On Linux the arguments as the
// process received them.
std::vector<std::string> command_line_arguments();

}  // namespace kavlion::platform
