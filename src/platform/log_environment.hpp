#pragma once

namespace kavlion::platform {

// Whether the environment variable NO_COLOR holds a non-empty text. An empty
// value, a missing variable or a value that is not valid text all give false.
bool no_color_requested();

}  // namespace kavlion::platform
