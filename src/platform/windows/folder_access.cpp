#include "platform/folder_access.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <array>

#include "platform/windows/handle.hpp"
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

bool same_sid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    std::array<BYTE, SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = buffer.size();
    return CreateWellKnownSid(type, nullptr, buffer.data(), &size) && EqualSid(sid, buffer.data());
}

// The account this process runs as: LocalSystem for the service.
bool is_own_account(PSID sid) {
    auto own = own_account_sid();
    return !own.empty() && EqualSid(sid, own.data());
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
OsResult<HANDLE> open_unfollowed(const fs::path& path, DWORD access) {
    const HANDLE handle =
        CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return folder_failure();
    return handle;
}

// What a handle shows of its file: the attributes, the number of links, and the descriptor
// (null where it cannot be read). The path's attributes are asked too: Wine shows a linked
// folder as a reparse point there, but not through a handle.
struct Look {
    DWORD attributes = 0;
    DWORD links = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~Look() { LocalFree(descriptor); }
};

OsResult<void> look_at(const fs::path& path, HANDLE handle, bool read_descriptor, Look& look) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return folder_failure();
    look.attributes = info.dwFileAttributes;
    look.links = info.nNumberOfLinks;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        look.attributes |= attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (read_descriptor &&
        GetSecurityInfo(handle, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &look.descriptor) != ERROR_SUCCESS) {
        look.descriptor = nullptr;
    }
    return {};
}

// Looks at an existing path through a handle that may read its descriptor; where the list
// refuses even that, through one that reads only its attributes (which the parent folder
// grants), so that such a path is judged, without its descriptor, instead of failing.
OsResult<void> look_at(const fs::path& path, Look& look) {
    const auto denied = [](const OsResult<HANDLE>& opened) {
        return !opened && static_cast<DWORD>(opened.error()) == ERROR_ACCESS_DENIED;
    };
    auto opened = open_unfollowed(path, READ_CONTROL);
    bool read_descriptor = true;
    if (denied(opened)) {
        opened = open_unfollowed(path, 0);
        read_descriptor = false;
    }
    if (denied(opened)) {
        // Not even opened: judged by what the folder's listing shows, without a descriptor.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        look.attributes =
            attributes != INVALID_FILE_ATTRIBUTES ? attributes : FILE_ATTRIBUTE_DIRECTORY;
        return {};
    }
    if (!opened) return std::unexpected(opened.error());
    const FileHandle handle(*opened);
    return look_at(path, handle.get(), read_descriptor, look);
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

FolderTrust folder_trust_of(std::uint32_t attributes, const void* descriptor, OwnAccount own) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FolderTrust::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FolderTrust::NotAFolder;
    // What no administrator may read could be anyone's.
    if (descriptor == nullptr) return FolderTrust::Untrusted;
    return descriptor_trusted(descriptor, own) ? FolderTrust::Trusted : FolderTrust::Untrusted;
}

FileTrust file_trust_of(std::uint32_t attributes, std::uint32_t links, const void* descriptor,
                        OwnAccount own) {
    if ((attributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return FileTrust::NotAFile;
    }
    if (descriptor == nullptr || links != 1) return FileTrust::Untrusted;
    return descriptor_trusted(descriptor, own) ? FileTrust::Trusted : FileTrust::Untrusted;
}

OsResult<FolderTrust> folder_trust(const fs::path& path, OwnAccount own) {
    Look look;
    if (auto looked = look_at(path, look); !looked) return std::unexpected(looked.error());
    return folder_trust_of(look.attributes, look.descriptor, own);
}

OsResult<FileTrust> file_trust(const fs::path& path, OwnAccount own) {
    Look look;
    if (auto looked = look_at(path, look); !looked) return std::unexpected(looked.error());
    return file_trust_of(look.attributes, look.links, look.descriptor, own);
}

OsResult<std::string> read_trusted_file(const fs::path& path, OwnAccount own, FileTrust& found) {
    // GENERIC_READ holds READ_CONTROL, so the descriptor is read through the same handle.
    auto opened = open_unfollowed(path, GENERIC_READ);
    if (!opened) return std::unexpected(opened.error());
    const FileHandle file(*opened);
    Look look;
    if (auto looked = look_at(path, file.get(), true, look); !looked) {
        return std::unexpected(looked.error());
    }
    // A link is refused as every unfollowed open refuses one.
    if ((look.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(static_cast<int>(STOPPED_ON_LINK));
    }
    found = file_trust_of(look.attributes, look.links, look.descriptor, own);
    if (found != FileTrust::Trusted) return std::unexpected(int{ERROR_ACCESS_DENIED});
    std::string content;
    char buffer[8192];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return folder_failure();
        if (n == 0) break;
        content.append(buffer, n);
    }
    return content;
}

OsResult<void> create_protected_folder(const fs::path& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PROTECTED_FOLDER_SDDL,
                                                              SDDL_REVISION_1, &raw, nullptr)) {
        return folder_failure();
    }
    const LocalMemory descriptor(raw);
    // The descriptor is the folder's from its creation on: no handle to it was ever opened
    // under another.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    if (!CreateDirectoryW(path.c_str(), &attributes)) return folder_failure();
    return {};
}

bool is_already_exists(int code) {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

}  // namespace kavlion::platform
