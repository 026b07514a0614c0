#pragma once

#include <filesystem>
#include <functional>

#include "core/error_chain.hpp"
#include "platform/folder_access.hpp"

namespace kavlion::service {

// Told of each entry moved aside: where it was and where it went.
using MovedAside =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// For the elevated "install" and "start": leaves the service folder and its `logs` such that
// the service accepts them, before anything is written into them. A missing one is created with
// the protected access. One the service would not trust is never reused, since a handle opened
// while others could change it would keep their rights after any reset: it is moved aside
// whole, with everything in it (a rename in its parent to "{name}.untrusted-{UTC time}-" and
// 16 random hexadecimal digits, a name nobody can take first), and made anew. So is anything
// else in its place: a file, a link, a folder whose access cannot be read. Inside a folder
// that is kept, `rules.json`, `rules.json.tmp` and `logs/kavlion.log` are moved aside the same
// way where the service would refuse them. Where a move fails (someone holds the entry open
// without sharing its deletion), nothing has been changed and the error says so. `own`:
// whether this process's account counts beside the system's (see OwnAccount).
core::Result<void> repair_service_folder(const std::filesystem::path& folder,
                                         platform::OwnAccount own, const MovedAside& moved);

// For the service, before it uses the folder: refuses a service folder or `logs` that others
// may change, or whose access cannot be read, and a link or anything else but a folder (a
// file) in either place. A missing one is created, and where it cannot be, left to the steps
// that use it. The files inside are checked where they are opened (read_trusted_file,
// AppendFile::trust) and refused by file_refusal.
core::Result<void> check_service_folder(const std::filesystem::path& folder);

// The refusal of a file the service opened and found not Trusted.
core::ErrorChain file_refusal(const std::filesystem::path& path, platform::FileTrust found);

}  // namespace kavlion::service
