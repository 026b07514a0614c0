/*
 * Fills a buffer with secure random bytes from the system-preferred generator. A negative NTSTATUS
 * becomes a failure that carries the status in hex.
 */
#include <windows.h>

#include <bcrypt.h>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace kavlion::platform {

core::Result<void> fill_secure_random(std::span<std::byte> out) {
    const NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                        static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        return core::fail(fmt::format("BCryptGenRandom failed (0x{:08X})",
                                      static_cast<unsigned long>(status)));
    }
    return {};
}

}  // namespace kavlion::platform
