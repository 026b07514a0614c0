#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.hpp"

#ifndef _WIN32
#include <sys/types.h>
#endif

// The access of the folders and files a service running with the system's rights reads and
// writes: folders made so that only the system's accounts may change them, and folders and
// files checked where they exist already. Links are never followed: a folder that is a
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
    // Another owner, someone else may change it, or its owner and access cannot be read.
    Untrusted,
    // A symbolic link, junction or other reparse point; not followed.
    Link,
    // A file in the folder's place.
    NotAFolder,
};

enum class FileTrust {
    // A regular file with one link, owned and changeable as a Trusted folder is.
    Trusted,
    // Another owner, someone else may change it, more than one link (another name elsewhere
    // reaches the same data), or its owner and access cannot be read.
    Untrusted,
    // A folder, a link, a pipe or anything else that is no regular file.
    NotAFile,
};

// What an existing path is, looked at without following a link. A missing path is the system's
// not-found error.
OsResult<FolderTrust> folder_trust(const std::filesystem::path& path, OwnAccount own);
OsResult<FileTrust> file_trust(const std::filesystem::path& path, OwnAccount own);

// The whole content of a file a program with the system's rights takes from its folder, checked
// through the handle it is read from: opened without following a link (a link is the
// too-many-links error) and without waiting for a pipe's other end. `found` tells what the open
// file was; one that is not Trusted is not read, and the result is the access-denied error.
OsResult<std::string> read_trusted_file(const std::filesystem::path& path, OwnAccount own,
                                        FileTrust& found);

// Creates one folder, whose parent must exist, with the protected access from its creation on:
// on Windows owned by Administrators, full control for SYSTEM and Administrators, read and
// execute for authenticated users, nothing inherited from above; on Linux mode 0755, owned by
// the creating process (root when it is root). An existing entry of that name is the
// already-exists error.
OsResult<void> create_protected_folder(const std::filesystem::path& path);

// Whether an error code says that a file or folder of that name exists already.
bool is_already_exists(int code);

#ifdef _WIN32
// The security descriptor of create_protected_folder, in the system's text form (SDDL).
inline constexpr const wchar_t* PROTECTED_FOLDER_SDDL =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)";

// The check of a folder's or file's security descriptor (owner and access list).
bool descriptor_trusted(const void* descriptor, OwnAccount own);

// What folder_trust and file_trust decide from what a handle showed: the attributes, the
// number of links, and the descriptor, null where it could not be read.
FolderTrust folder_trust_of(std::uint32_t attributes, const void* descriptor, OwnAccount own);
FileTrust file_trust_of(std::uint32_t attributes, std::uint32_t links, const void* descriptor,
                        OwnAccount own);
#else
// The check of a folder's or file's owner and mode.
bool mode_trusted(uid_t owner, mode_t mode, OwnAccount own);

// What file_trust decides from what fstat or lstat showed.
FileTrust file_trust_of(mode_t mode, nlink_t links, uid_t owner, OwnAccount own);
#endif

}  // namespace kavlion::platform
