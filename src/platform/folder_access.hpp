#pragma once

#include <filesystem>

#include "platform/files.hpp"

#ifndef _WIN32
#include <sys/types.h>
#endif

// The access of the folders a service running with the system's rights reads and writes: made
// so that only the system's accounts may change them, checked where they exist already, and
// given that access again by an administrator. Links are never followed: a folder that is a
// symbolic link, a junction or any other reparse point is reported as such.

namespace kavlion::platform {

// Whether the account this process runs as counts beside the system's own accounts. The
// service's does (it is LocalSystem, or root); an administrator's does not, so that a folder it
// accepts is one the service accepts too.
enum class OwnAccount { Trusted, NotTrusted };

enum class FolderTrust {
    // Owned by the system's accounts (SYSTEM or Administrators; root), or by this process's own
    // account where that counts, and no one else may write, delete, or change its owner or
    // access.
    Trusted,
    // Another owner, or someone else may change it.
    Untrusted,
    // A symbolic link, junction or other reparse point; not followed.
    Link,
    // A file in the folder's place.
    NotAFolder,
};

// What an existing path is, looked at without following a link. A missing path is the system's
// not-found error.
OsResult<FolderTrust> folder_trust(const std::filesystem::path& path, OwnAccount own);

// Creates one folder, whose parent must exist, with the protected access: on Windows owned by
// Administrators, full control for SYSTEM and Administrators, read and execute for
// authenticated users, nothing inherited from above; on Linux mode 0755, owned by the creating
// process (root when it is root). An existing entry of that name is the already-exists error.
OsResult<void> create_protected_folder(const std::filesystem::path& path);

// Gives an existing folder the owner and access of create_protected_folder, without following a
// link (a link is the too-many-links error, ELOOP or ERROR_STOPPED_ON_SYMLINK). Needs an
// administrator (root) unless the folder is this account's own.
OsResult<void> protect_folder(const std::filesystem::path& path);

// Whether an error code says that a file or folder of that name exists already.
bool is_already_exists(int code);

#ifdef _WIN32
// The security descriptor of create_protected_folder and protect_folder, in the system's text
// form (SDDL).
inline constexpr const wchar_t* PROTECTED_FOLDER_SDDL =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)";

// The check folder_trust makes of a folder's security descriptor (owner and access list).
bool descriptor_trusted(const void* descriptor, OwnAccount own);
#else
// The check folder_trust makes of a folder's owner and mode.
bool mode_trusted(uid_t owner, mode_t mode, OwnAccount own);
#endif

}  // namespace kavlion::platform
