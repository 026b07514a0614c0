#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace kavlion::platform {

core::Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: a pipe in the file's place fails at once (no reader) or opens at once, so
    // that it can be refused; appends to a regular file are not changed by it.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return core::fail(last_os_error_text());
    return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    close();
}

void AppendFile::close() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

FileTrust AppendFile::trust(OwnAccount own) const {
    struct stat info {};
    if (::fstat(static_cast<int>(native_), &info) != 0) return FileTrust::Untrusted;
    return file_trust_of(info.st_mode, info.st_nlink, info.st_uid, own);
}

bool AppendFile::write(std::string_view bytes) {
    const int fd = static_cast<int>(native_);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kavlion::platform
