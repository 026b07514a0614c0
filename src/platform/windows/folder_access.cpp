#include "platform/folder_access.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <array>

#include "platform/windows/reparse.hpp"

namespace kavlion::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<int> folder_failure() {
    return std::unexpected(static_cast<int>(GetLastError()));
}

// Rights that let their holder change the folder or what it holds: write or add entries,
// delete them, change attributes, the access list or the owner.
constexpr ACCESS_MASK kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

class LocalMemory {
  public:
    explicit LocalMemory(void* memory = nullptr) : memory_(memory) {}
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { LocalFree(memory_); }
    void* get() const { return memory_; }

  private:
    void* memory_;
};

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

bool same_sid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    std::array<BYTE, SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = buffer.size();
    return CreateWellKnownSid(type, nullptr, buffer.data(), &size) && EqualSid(sid, buffer.data());
}

// The account this process runs as: LocalSystem for the service.
bool is_own_account(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = 0;
    const bool read =
        GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size) != FALSE;
    CloseHandle(token);
    return read && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

bool system_or_own(PSID sid, OwnAccount own) {
    return same_sid(sid, WinLocalSystemSid) || same_sid(sid, WinBuiltinAdministratorsSid) ||
           (own == OwnAccount::Trusted && is_own_account(sid));
}

// An entry for CREATOR OWNER gives rights only to whoever creates an entry inside, which takes
// the right to create it first.
bool may_change(const ACE_HEADER* ace, OwnAccount own) {
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        // Denials take rights away; any other kind of grant is not ours and is not trusted.
        return ace->AceType != ACCESS_DENIED_ACE_TYPE;
    }
    const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChangeRights) == 0) return false;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    return !system_or_own(sid, own) && !same_sid(sid, WinCreatorOwnerSid);
}

// Opened without following a reparse point, with the rights asked for.
OsResult<HANDLE> open_folder(const fs::path& path, DWORD access) {
    const HANDLE handle =
        CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return folder_failure();
    return handle;
}

// What the opened path is. The path's attributes are asked too: Wine shows a linked folder as a
// reparse point there, but not through a handle.
OsResult<FolderTrust> kind_of(const fs::path& path, HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return folder_failure();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        return FolderTrust::Link;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FolderTrust::NotAFolder;
    return FolderTrust::Trusted;
}

// Taking the owner of a folder whose list grants an administrator nothing needs the privilege
// to take ownership, which a token holds but does not enable by itself.
void enable_take_ownership() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, SE_TAKE_OWNERSHIP_NAME, &privileges.Privileges[0].Luid)) {
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    }
    CloseHandle(token);
}

// Sets part of the protected descriptor through a handle opened with `access`.
OsResult<void> set_protected(const fs::path& path, DWORD access, SECURITY_INFORMATION what) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PROTECTED_FOLDER_SDDL,
                                                              SDDL_REVISION_1, &raw, nullptr)) {
        return folder_failure();
    }
    const LocalMemory descriptor(raw);
    auto opened = open_folder(path, access);
    if (!opened) return std::unexpected(opened.error());
    const FileHandle folder(*opened);
    auto kind = kind_of(path, folder.get());
    if (!kind) return std::unexpected(kind.error());
    if (*kind == FolderTrust::Link) return std::unexpected(static_cast<int>(STOPPED_ON_LINK));
    if (*kind == FolderTrust::NotAFolder) return std::unexpected(int{ERROR_DIRECTORY});

    PSID owner = nullptr;
    PACL list = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(raw, &owner, &defaulted);
    GetSecurityDescriptorDacl(raw, &present, &list, &defaulted);
    const DWORD code =
        SetSecurityInfo(folder.get(), SE_FILE_OBJECT, what, owner, nullptr, list, nullptr);
    if (code != ERROR_SUCCESS) return std::unexpected(static_cast<int>(code));
    return {};
}

}  // namespace

bool descriptor_trusted(const void* descriptor, OwnAccount own) {
    const auto sd = const_cast<void*>(descriptor);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) return false;
    if (!system_or_own(owner, own)) return false;
    PACL list = nullptr;
    BOOL present = FALSE;
    if (!GetSecurityDescriptorDacl(sd, &present, &list, &defaulted)) return false;
    // No list at all grants everyone everything.
    if (!present || list == nullptr) return false;
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(list, i, &ace) || may_change(static_cast<const ACE_HEADER*>(ace), own)) {
            return false;
        }
    }
    return true;
}

OsResult<FolderTrust> folder_trust(const fs::path& path, OwnAccount own) {
    auto opened = open_folder(path, READ_CONTROL);
    if (!opened) return std::unexpected(opened.error());
    const FileHandle folder(*opened);
    auto kind = kind_of(path, folder.get());
    if (!kind || *kind != FolderTrust::Trusted) return kind;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD code = GetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &raw);
    if (code != ERROR_SUCCESS) return std::unexpected(static_cast<int>(code));
    const LocalMemory descriptor(raw);
    return descriptor_trusted(raw, own) ? FolderTrust::Trusted : FolderTrust::Untrusted;
}

OsResult<void> create_protected_folder(const fs::path& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PROTECTED_FOLDER_SDDL,
                                                              SDDL_REVISION_1, &raw, nullptr)) {
        return folder_failure();
    }
    const LocalMemory descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    if (!CreateDirectoryW(path.c_str(), &attributes)) return folder_failure();
    return {};
}

OsResult<void> protect_folder(const fs::path& path) {
    // The owner first: as the owner, an administrator may then always set the list.
    enable_take_ownership();
    if (auto owned = set_protected(path, READ_CONTROL | WRITE_OWNER, OWNER_SECURITY_INFORMATION);
        !owned) {
        return owned;
    }
    // Reading the descriptor too: the protected list is set against the one it replaces.
    return set_protected(path, READ_CONTROL | WRITE_DAC,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
}

bool is_already_exists(int code) {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

}  // namespace kavlion::platform
