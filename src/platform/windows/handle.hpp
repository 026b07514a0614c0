#pragma once

#include <windows.h>

#include <cstdint>

namespace kavlion::platform {

// A handle as the portable headers keep it, back in the type the Windows calls take.
inline HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace kavlion::platform
