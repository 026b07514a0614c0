#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavlion::platform {

// A result whose error is an operating-system error code (a Win32 error on
// Windows, an errno value on Linux); os_error_text turns it into a message.
template <typename T>
using OsResult = std::expected<T, int>;

// Whether a link (a symbolic link, or any reparse point on Windows) in a file's place is
// followed, or refused with the too-many-links error (ELOOP, ERROR_STOPPED_ON_SYMLINK) and
// what it points to left alone: refused in folders whose files a more privileged program
// reads and writes (the service's), followed in the user's own.
enum class Links { Follow, Refuse };

// The whole content of a file, as bytes.
OsResult<std::string> read_file(const std::filesystem::path& path, Links links = Links::Follow);

// Whether an error code says that the file, or a folder on its path, does not exist.
bool is_not_found(int code);

// Whether the file's information can be read (it exists and is reachable).
bool file_exists(const std::filesystem::path& path);

// Whether the path itself is a link: a symbolic link, or on Windows any reparse point (a
// junction included). False when there is nothing of that name.
bool is_link(const std::filesystem::path& path);

// A file created for writing, or truncated when it exists; shared for reading,
// writing and deletion. Closed when the object goes away. With Links::Refuse, a file of a folder
// a more privileged program reads: one made anew is owned and writable as that program checks
// (on Windows owned by Administrators where the token may name them, its access inherited; on
// Linux mode 0644 at most, whatever the umask).
class OutputFile {
  public:
    static OsResult<OutputFile> create(const std::filesystem::path& path,
                                       Links links = Links::Follow);

    OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();

    // One write; returns how many bytes the system took, which may be fewer than given.
    OsResult<std::size_t> write(std::string_view bytes);
    // Flushes the written bytes to the disk.
    OsResult<void> flush();

  private:
    static constexpr std::intptr_t kInvalid = -1;
    explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kInvalid;
};

// Puts `replacement` in the place of the existing file `replaced`, without a
// backup, writing the change through to the disk.
OsResult<void> replace_file(const std::filesystem::path& replaced,
                            const std::filesystem::path& replacement);

// Renames `from` to `to`, replacing a file of that name.
OsResult<void> move_file_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

OsResult<void> delete_file(const std::filesystem::path& path);

// delete_file and move_file_replace for files that must never be reached through a link: the
// file is opened as itself (never as what a link points to) and refused, with the too-many-links
// error, when it is a link; a link as the new name is refused too. Delete and rename then go
// through that open file, so they touch the link at worst, never its target.
OsResult<void> delete_unfollowed(const std::filesystem::path& path);
OsResult<void> move_unfollowed(const std::filesystem::path& from,
                               const std::filesystem::path& to);

// Renames whatever `from` is, a file, a folder, or a link itself (never what it points to), to
// `to` in the same folder; an existing `to` is never replaced (the already-exists error).
OsResult<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// The two calls with which a save puts its file in place, as one value: tests stand
// in for failures this machine cannot produce (a replace that fails after it has
// moved the old file away).
struct PlacementCalls {
    std::function<OsResult<void>(const std::filesystem::path& replaced,
                                 const std::filesystem::path& replacement)>
        replace_file = platform::replace_file;
    std::function<OsResult<void>(const std::filesystem::path& from,
                                 const std::filesystem::path& to)>
        move_file_replace = platform::move_file_replace;
};

// Creates the folder with every missing parent; a folder that exists already is fine.
// The empty path means the current folder and succeeds.
OsResult<void> create_directory_all(const std::filesystem::path& path);

}  // namespace kavlion::platform
