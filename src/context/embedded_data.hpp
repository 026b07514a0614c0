#pragma once

#include <span>
#include <string_view>

#include "context/app_context.hpp"

// Written by embed_assets.cmake when the program is built.
namespace kavlion::context::generated {

// The three files of ui/, Brotli-compressed.
std::span<const Asset> files();
// 'sha256-<Base64 digest>' of ui/app.js as built.
std::string_view app_script_hash();

}  // namespace kavlion::context::generated
