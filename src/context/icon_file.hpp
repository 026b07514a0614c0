#pragma once

#include <string>

#include "context/app_context.hpp"

namespace kavlion::context {

// An .ico file holding the image as one PNG entry (32 bits a pixel). The PNG's image data is
// stored uncompressed, so the bytes follow from the pixels alone and the committed file can be
// checked against them.
std::string icon_file_bytes(const Icon& icon);

}  // namespace kavlion::context
