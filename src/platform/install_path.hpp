#pragma once

#include <filesystem>
#include <optional>

#ifndef _WIN32
#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <vector>
#endif

// Where the program that the service runs may stand. The service runs it with the system's
// rights, so whoever may change the file, or a folder on the way to it, runs code with those
// rights at the next start. Only the system's accounts (SYSTEM, Administrators and
// TrustedInstaller; root) and the account that installs the service may (on Linux the user who
// asked for the elevation only when an administrator).

namespace kavlion::platform {

// The first part on the way to the program that someone else may change, or that could not be
// looked at.
struct ProgramPathFault {
    // The program itself, or a folder on the way to it.
    std::filesystem::path path;
    // 0: someone else may change it; otherwise the system's error looking at it.
    int error = 0;
};

// Walks the way to the program: every folder from the root down and the file itself, along the
// path as given and, where links lead elsewhere, along the way they lead. nullopt when only the
// accounts above may change any part of it. (Linux: a sticky folder that others may write, as
// the system's temporary folder, lets them replace only their own entries, so the way may pass
// through it to an entry of one of those accounts; it may not hold the program.)
std::optional<ProgramPathFault> program_path_fault(const std::filesystem::path& program);

#ifdef _WIN32

// Which part of the way a descriptor belongs to: each may be changed in its own ways.
enum class PathPart {
    Program,        // written, deleted, its owner or access changed
    ProgramFolder,  // the same, or entries added (a library or a ".local" folder planted beside
                    // the program is loaded first) or deleted
    Above,          // the same, or entries deleted or renamed; adding entries to a folder above
                    // changes nothing on the way (the system drive's root lets every user add
                    // folders)
};

// What a part is where it stands. Whoever may write a reparse point's data or attributes (a
// symbolic link's, a junction's) may point it elsewhere, which changes the way as much as
// replacing it, in any part.
enum class PartForm { Plain, ReparsePoint };

// Whether a security descriptor (owner and access list) lets an account other than SYSTEM,
// Administrators, TrustedInstaller and `installer` (a SID; may be null) change that part. An
// owner other than those may change the list itself; no list grants everyone everything.
bool descriptor_lets_others_change(const void* descriptor, PathPart part, PartForm form,
                                   const void* installer);

#else

// What a file's stat and extended attributes say of who may change it.
struct FileOwnership {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    // An access list beyond the mode: the group bits are then its mask for further entries.
    bool access_list = false;
};

// Whether someone other than the `trusted` users may change the file or folder: another owner,
// write for others (a sticky folder still lets them add entries), write for a group other than
// root's, or write that an access list may hand to further users.
bool ownership_lets_others_change(const FileOwnership& file, std::span<const uid_t> trusted);

// The names of a user's groups, primary and supplementary, as the user database has them; none
// for a user it does not know.
using GroupNames = std::function<std::vector<std::string>(uid_t)>;

// root, the user `self` (the process's effective user), and where the process runs as root, each
// user the elevation came from (`requesters`: the values of pkexec's PKEXEC_UID and sudo's
// SUDO_UID, null where unset) that is itself an administrator of the machine: a member of a group
// that the system's sudo and polkit rules make administrators (sudo, wheel, admin). Anyone else
// may have asked an administrator to approve the elevation, so their folders are not trusted.
std::vector<uid_t> trusted_accounts(uid_t self, std::span<const char* const> requesters,
                                    const GroupNames& groups_of);

// trusted_accounts for this process, its environment and the user database.
std::vector<uid_t> installing_accounts();

#endif

}  // namespace kavlion::platform
