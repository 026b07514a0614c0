#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kavlion::platform {

// A handle as the portable headers keep it, back in the type the Windows calls take.
inline HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

// Owns a file handle (INVALID_HANDLE_VALUE for none) and closes it.
class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// The SID of the account this process runs as (LocalSystem for the service); empty where
// the token cannot be read.
inline std::vector<BYTE> own_account_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = 0;
    const bool read =
        GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size) != FALSE;
    CloseHandle(token);
    if (!read) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

}  // namespace kavlion::platform
