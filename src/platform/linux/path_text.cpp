/*
 * Returns a path's native narrow string as is, without conversion.
 */
#include "platform/path_text.hpp"

namespace kavlion::platform {

std::string path_text(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace kavlion::platform
