#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error_chain.hpp"
#include "platform/folder_access.hpp"

namespace kavlion::platform {

// A file opened for appending, created when missing. Every write lands at the end
// of the file, also when another process appends at the same time. On Windows the
// file is shared for reading, writing and deleting, so that a viewer or a later
// rotation is not locked out while the file is open. A link (a symbolic link, or any reparse
// point on Windows) in the file's place is refused, not followed, and the open does not wait for
// a pipe's other end. A file made anew is writable by its owner alone (Linux: mode 0644 at most).
class AppendFile {
public:
    static core::Result<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Writes every byte; false when the system refuses (the rest is then lost).
    bool write(std::string_view bytes);

    // What the open file is, looked at through its own handle (as file_trust looks at a path).
    FileTrust trust(OwnAccount own) const;

private:
    explicit AppendFile(std::intptr_t native) : native_(native) {}
    void close();

    std::intptr_t native_;  // file descriptor, or HANDLE on Windows
};

}  // namespace kavlion::platform
