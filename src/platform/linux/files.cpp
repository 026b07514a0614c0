#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kavlion::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<int> os_failure() {
    return std::unexpected(errno);
}

bool is_folder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A rename is durable only once the folder's entry is on the disk too. The rename
// itself has happened by then and cannot be undone, so the outcome is not reported.
void sync_parent_folder(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

OsResult<void> rename_synced(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return os_failure();
    sync_parent_folder(to);
    return {};
}

}  // namespace

OsResult<std::string> read_file(const fs::path& path, Links links) {
    const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    const int fd = ::open(path.c_str(), O_RDONLY | nofollow | O_CLOEXEC);
    if (fd < 0) return os_failure();
    std::string content;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return std::unexpected(code);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

bool is_not_found(int code) {
    return code == ENOENT || code == ENOTDIR;
}

bool file_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_link(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

OsResult<OutputFile> OutputFile::create(const fs::path& path, Links links) {
    const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    const mode_t mode = links == Links::Refuse ? 0644 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | nofollow | O_CLOEXEC, mode);
    if (fd < 0) return os_failure();
    return OutputFile(fd);
}

OutputFile::~OutputFile() {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
}

OsResult<std::size_t> OutputFile::write(std::string_view bytes) {
    while (true) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_failure();
    }
}

OsResult<void> OutputFile::flush() {
    if (::fsync(static_cast<int>(handle_)) != 0) return os_failure();
    return {};
}

OsResult<void> replace_file(const fs::path& replaced, const fs::path& replacement) {
    // The replaced file keeps its permissions, as it keeps its attributes on Windows;
    // where they cannot be carried over, the replacement's own stand.
    struct stat info {};
    if (::stat(replaced.c_str(), &info) == 0) ::chmod(replacement.c_str(), info.st_mode & 07777);
    return rename_synced(replacement, replaced);
}

OsResult<void> move_file_replace(const fs::path& from, const fs::path& to) {
    return rename_synced(from, to);
}

OsResult<void> delete_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return os_failure();
    return {};
}

OsResult<void> delete_unfollowed(const fs::path& path) {
    // unlink never follows a link; the look is for the refusal alone.
    if (is_link(path)) return std::unexpected(ELOOP);
    return delete_file(path);
}

OsResult<void> move_unfollowed(const fs::path& from, const fs::path& to) {
    if (is_link(from) || is_link(to)) return std::unexpected(ELOOP);
    return move_file_replace(from, to);
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    // rename never follows a link, neither as the entry moved nor on its way there.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        sync_parent_folder(to);
        return {};
    }
    if (errno != EINVAL) return os_failure();
    // A file system that cannot refuse the replacement itself.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return std::unexpected(EEXIST);
    return rename_synced(from, to);
}

OsResult<void> create_directory_all(const fs::path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int first = errno;
    if (first != ENOENT) {
        if (is_folder(path)) return {};
        return std::unexpected(first);
    }
    const fs::path parent = path.parent_path();
    if (parent == path) return std::unexpected(first);
    if (auto made = platform::create_directory_all(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int code = errno;  // before is_folder changes it
    if (is_folder(path)) return {};
    return std::unexpected(code);
}

}  // namespace kavlion::platform
