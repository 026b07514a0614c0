#pragma once

#include <filesystem>

namespace kavlion::model {

// The desktop application's rules folder: the folder of the running executable,
// else the current folder, else the empty path (file names then resolve against
// the current folder). Neither created nor checked.
std::filesystem::path gui_config_dir();

// The service's folder: PROGRAMDATA joined with "Kavlion", the system's own
// program-data folder when the variable is not set. A value that is set but empty
// is kept, which leaves the relative path "Kavlion". Neither created nor checked.
std::filesystem::path service_config_dir();

}  // namespace kavlion::model
