#include "platform/folder_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd.hpp"

namespace kavlion::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kProtectedMode = 0755;

std::unexpected<int> folder_failure() {
    return std::unexpected(errno);
}

}  // namespace

bool mode_trusted(uid_t owner, mode_t mode, OwnAccount own) {
    const bool trusted_owner = owner == 0 || (own == OwnAccount::Trusted && owner == ::geteuid());
    return trusted_owner && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

OsResult<FolderTrust> folder_trust(const fs::path& path, OwnAccount own) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return folder_failure();
    if (S_ISLNK(info.st_mode)) return FolderTrust::Link;
    if (!S_ISDIR(info.st_mode)) return FolderTrust::NotAFolder;
    return mode_trusted(info.st_uid, info.st_mode, own) ? FolderTrust::Trusted
                                                        : FolderTrust::Untrusted;
}

OsResult<void> create_protected_folder(const fs::path& path) {
    // Made without rights for anyone else, then given its mode: the umask must not decide it.
    if (::mkdir(path.c_str(), 0700) != 0) return folder_failure();
    return protect_folder(path);
}

OsResult<void> protect_folder(const fs::path& path) {
    const Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return folder_failure();
    // The owner first, so that no one else can change the mode back once it is set.
    if (::fchown(folder.get(), ::geteuid(), static_cast<gid_t>(-1)) != 0) return folder_failure();
    if (::fchmod(folder.get(), kProtectedMode) != 0) return folder_failure();
    return {};
}

bool is_already_exists(int code) {
    return code == EEXIST;
}

}  // namespace kavlion::platform
