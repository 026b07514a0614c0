/*
 * Finds process locations on Linux: the executable via /proc/self/exe, the working directory, a
 * path from an environment variable and a fixed state directory.
 */
#include "platform/process_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kavlion::platform {

namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::optional<fs::path> current_directory() {
    std::string buffer(256, '\0');
    // Starts at 256 bytes and doubles while getcwd reports ERANGE, so a 300-byte path fits on the
    // second try at 512.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    // Cuts at getcwd's terminating NUL.
    buffer.resize(buffer.find('\0'));
    return fs::path(buffer);
}

std::optional<fs::path> environment_path(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return fs::path(value);
}

// Where a system service keeps its state on Linux.
fs::path default_program_data_dir() {
    return "/var/lib";
}

}  // namespace kavlion::platform
