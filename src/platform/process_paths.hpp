#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavlion::platform {

// Full path of the running executable; nullopt when the system cannot say.
std::optional<std::filesystem::path> executable_path();

// The process's current folder; nullopt when the system cannot say.
std::optional<std::filesystem::path> current_directory();

// An environment variable's value taken as a path, as the system holds it;
// nullopt when the variable is not set. A variable set to the empty text gives
// the empty path.
std::optional<std::filesystem::path> environment_path(std::string_view name);

// The system's folder for data shared by all users and services, used when the
// environment does not name one.
std::filesystem::path default_program_data_dir();

}  // namespace kavlion::platform
