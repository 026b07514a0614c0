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

FileTrust file_trust_of(mode_t mode, nlink_t links, uid_t owner, OwnAccount own) {
    if (!S_ISREG(mode)) return FileTrust::NotAFile;
    return links == 1 && mode_trusted(owner, mode, own) ? FileTrust::Trusted : FileTrust::Untrusted;
}

OsResult<FolderTrust> folder_trust(const fs::path& path, OwnAccount own) {
    // lstat needs no right on the folder itself: one that shuts everyone out is still judged.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return folder_failure();
    if (S_ISLNK(info.st_mode)) return FolderTrust::Link;
    if (!S_ISDIR(info.st_mode)) return FolderTrust::NotAFolder;
    return mode_trusted(info.st_uid, info.st_mode, own) ? FolderTrust::Trusted
                                                        : FolderTrust::Untrusted;
}

OsResult<FileTrust> file_trust(const fs::path& path, OwnAccount own) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return folder_failure();
    return file_trust_of(info.st_mode, info.st_nlink, info.st_uid, own);
}

OsResult<std::string> read_trusted_file(const fs::path& path, OwnAccount own, FileTrust& found) {
    // O_NONBLOCK: a pipe in the file's place is opened at once instead of waiting for a writer,
    // and then refused; a regular file reads as ever.
    const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return folder_failure();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return folder_failure();
    found = file_trust_of(info.st_mode, info.st_nlink, info.st_uid, own);
    if (found != FileTrust::Trusted) return std::unexpected(EACCES);
    std::string content;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return folder_failure();
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

OsResult<void> create_protected_folder(const fs::path& path) {
    // Made without rights for anyone else, then given its mode through its own descriptor: the
    // umask must not decide it.
    if (::mkdir(path.c_str(), 0700) != 0) return folder_failure();
    const Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return folder_failure();
    if (::fchmod(folder.get(), kProtectedMode) != 0) return folder_failure();
    return {};
}

bool is_already_exists(int code) {
    return code == EEXIST;
}

}  // namespace kavlion::platform
