/*
 * Reports whether NO_COLOR is set to a non-empty value that is also valid UTF-8.
 */
#include "platform/log_environment.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace kavlion::platform {

bool no_color_requested() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0' && core::is_valid_utf8(value);
}

}  // namespace kavlion::platform
