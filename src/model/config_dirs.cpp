/*
 * Computes the folders the desktop application and the service read their files from; only paths
 * are built.
 */
#include "model/config_dirs.hpp"

#include "platform/process_paths.hpp"

namespace kavlion::model {

namespace fs = std::filesystem;

fs::path gui_config_dir() {
    // A path with no relative part, only a root, has no parent folder to use, so the current
    // folder is used instead.
    if (const auto exe = platform::executable_path(); exe && exe->has_relative_path()) {
        return exe->parent_path();
    }
    return platform::current_directory().value_or(fs::path());
}

fs::path service_config_dir() {
    const fs::path base =
        platform::environment_path("PROGRAMDATA").value_or(platform::default_program_data_dir());
    return base / "Kavlion";
}

}  // namespace kavlion::model
