#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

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

// A SID held by value, at most SECURITY_MAX_SID_SIZE bytes; empty when none was read. No heap
// block: GCC 12 at -O2 and above took the vector this used to be, freed on an early return, for
// a pointer into the stack (-Wfree-nonheap-object), and a SID has a fixed upper size anyway.
class AccountSid {
  public:
    bool empty() const { return size_ == 0; }
    BYTE* data() { return bytes_.data(); }
    const BYTE* data() const { return bytes_.data(); }
    // Copies `sid` in; false (and empty) where it is not a valid SID.
    bool assign(PSID sid) {
        size_ = 0;
        if (sid == nullptr || !IsValidSid(sid)) return false;
        const DWORD length = GetLengthSid(sid);
        if (length == 0 || length > bytes_.size() || !CopySid(length, bytes_.data(), sid))
            return false;
        size_ = length;
        return true;
    }

  private:
    std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes_{};
    DWORD size_ = 0;
};

// The SID of the account this process runs as (LocalSystem for the service); empty where
// the token cannot be read.
inline AccountSid own_account_sid() {
    AccountSid own;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return own;
    std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = 0;
    const bool read =
        GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size) != FALSE;
    CloseHandle(token);
    if (read) own.assign(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    return own;
}

}  // namespace kavlion::platform
