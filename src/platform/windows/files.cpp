/*
 * File operations for the platform layer on Windows, each returning the raw Windows error code
 * when it fails. Most operations come in two forms. One opens a path as the link itself and
 * refuses it with STOPPED_ON_LINK; the other follows the link to its target. Deletes and renames
 * that must act on the entry itself go through a handle opened as the link, never through its
 * name. OutputFile wraps a handle created for writing, and under Links::Refuse a new file gets
 * Administrators as its owner where the token allows. create_directory_all builds missing parent
 * folders by recursion.
 */
#include "platform/files.hpp"

#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/windows/handle.hpp"
#include "platform/windows/reparse.hpp"

namespace kavlion::platform {

namespace fs = std::filesystem;

namespace {

// GetLastError is read here, so this must be called before any other system call that could change
// it.
std::unexpected<int> os_failure() {
    return std::unexpected(static_cast<int>(GetLastError()));
}

// Every sharing mode is granted, so opens here do not fail against other holders, and those
// holders can still rename or delete the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_folder(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A path whose attributes cannot be read counts as not being a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opened as what a link points to, where the path is one.
OsResult<HANDLE> open_followed(const fs::path& path, DWORD access, DWORD disposition) {
    const HANDLE file = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return os_failure();
    return file;
}

// Opened as the link itself where the path is one, and then refused. A file made anew gets
// `security`'s owner, where given, and the access it inherits.
OsResult<HANDLE> open_unfollowed(const fs::path& path, DWORD access, DWORD disposition,
                                 SECURITY_ATTRIBUTES* security = nullptr) {
    // FILE_READ_ATTRIBUTES is added to whatever access is asked for, so the handle's attributes
    // can be read for the reparse-point check.
    const HANDLE file =
        CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, kShareAll, security, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return os_failure();
    if (is_reparse_point(file)) {
        // The handle to the link is closed before the refusal, so the caller never receives one to
        // close.
        CloseHandle(file);
        return std::unexpected(static_cast<int>(STOPPED_ON_LINK));
    }
    return file;
}

}  // namespace

OsResult<std::string> read_file(const fs::path& path, Links links) {
    // Links::Refuse opens a link as itself and fails on it; otherwise the link's target is read.
    const auto opened = links == Links::Refuse ? open_unfollowed(path, GENERIC_READ, OPEN_EXISTING)
                                               : open_followed(path, GENERIC_READ, OPEN_EXISTING);
    if (!opened) return std::unexpected(opened.error());
    const HANDLE file = *opened;
    std::string content;
    LARGE_INTEGER size{};
    // The size only reserves space; the loop reads to end of file. A file that changes size
    // meanwhile is still read whole, and a size of zero or one that cannot be read just skips the
    // reservation.
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        content.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buffer[8192];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            // The error is taken before CloseHandle could change it.
            const auto error = os_failure();
            CloseHandle(file);
            return error;
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        content.append(buffer, n);
    }
    CloseHandle(file);
    return content;
}

// These are the codes meaning the path, or a drive or network share on it, does not exist;
// create_directory_all climbs to the parent only on these.
bool is_not_found(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return true;
        default:
            return false;
    }
}

bool file_exists(const fs::path& path) {
    // Folders count as existing too; only a path whose attributes cannot be read counts as absent.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_link(const fs::path& path) {
    // A reparse point of any kind counts here, junctions and mount points as well as symbolic
    // links.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A file an administrator makes for the service is owned by Administrators, as the service
// checks, whoever the system would make its owner otherwise (the administrator's own account,
// where the system's policy names the creator); its access comes from the folder. A token that
// may not name that owner makes it as the system would.
OsResult<HANDLE> create_administrators_file(const fs::path& path, DWORD access) {
    // O:BA names only the owner, Administrators. Where that descriptor cannot be built, the file
    // is created without it.
    PSECURITY_DESCRIPTOR owner = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BA", SDDL_REVISION_1, &owner,
                                                              nullptr)) {
        return open_unfollowed(path, access, CREATE_ALWAYS);
    }
    SECURITY_ATTRIBUTES security{sizeof security, owner, FALSE};
    auto file = open_unfollowed(path, access, CREATE_ALWAYS, &security);
    // The descriptor is freed once CreateFileW has used it. Only ERROR_INVALID_OWNER leads to a
    // second try; any other failure is returned.
    LocalFree(owner);
    if (!file && static_cast<DWORD>(file.error()) == ERROR_INVALID_OWNER) {
        return open_unfollowed(path, access, CREATE_ALWAYS);
    }
    return file;
}

OsResult<OutputFile> OutputFile::create(const fs::path& path, Links links) {
    // CREATE_ALWAYS truncates an existing file. Under Refuse a link in the file's place is
    // refused; otherwise the link's target is truncated.
    const auto file = links == Links::Refuse ? create_administrators_file(path, GENERIC_WRITE)
                                             : open_followed(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (!file) return std::unexpected(file.error());
    return OutputFile(reinterpret_cast<std::intptr_t>(*file));
}

OutputFile::~OutputFile() {
    // Only a handle that is held is closed.
    if (handle_ != kInvalid) CloseHandle(as_handle(handle_));
}

OsResult<std::size_t> OutputFile::write(std::string_view bytes) {
    // One call writes at most MAXDWORD bytes and returns the count written, so the caller must
    // loop; for example, 5 GiB gets 4 GiB minus one byte through on the first call.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return os_failure();
    return written;
}

OsResult<void> OutputFile::flush() {
    // FlushFileBuffers returns only after the system's cached data for the file has gone to the
    // disk.
    if (!FlushFileBuffers(as_handle(handle_))) return os_failure();
    return {};
}

OsResult<void> replace_file(const fs::path& replaced, const fs::path& replacement) {
    // No backup file is kept. Errors while merging the replaced file's attributes and access list
    // into the replacement are ignored.
    const DWORD flags = REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS;
    if (!ReplaceFileW(replaced.c_str(), replacement.c_str(), nullptr, flags, nullptr, nullptr)) {
        return os_failure();
    }
    return {};
}

OsResult<void> move_file_replace(const fs::path& from, const fs::path& to) {
    // An existing file at the destination is replaced. Without MOVEFILE_COPY_ALLOWED, a move
    // across volumes fails.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return os_failure();
    return {};
}

OsResult<void> delete_file(const fs::path& path) {
    if (!DeleteFileW(path.c_str())) return os_failure();
    return {};
}

// Delete and rename through a handle of the file itself: Wine shows a linked file as a plain one
// and, given its name, deletes what it points to; through a handle opened as the link it deletes
// the link.
OsResult<void> delete_unfollowed(const fs::path& path) {
    const auto opened = open_unfollowed(path, DELETE, OPEN_EXISTING);
    if (!opened) return std::unexpected(opened.error());
    FILE_DISPOSITION_INFO disposition{};
    // This marks the open file for deletion. It goes when its last handle closes, here at the
    // CloseHandle below, unless another process still holds it open.
    disposition.DeleteFile = TRUE;
    const bool deleted =
        SetFileInformationByHandle(*opened, FileDispositionInfo, &disposition, sizeof disposition);
    // The error is taken before CloseHandle could change it.
    const auto error = os_failure();
    CloseHandle(*opened);
    if (!deleted) return error;
    return {};
}

OsResult<void> move_unfollowed(const fs::path& from, const fs::path& to) {
    // A destination that is a link is refused, just as a source that is a link is refused by
    // open_unfollowed.
    if (is_link(to)) return std::unexpected(static_cast<int>(STOPPED_ON_LINK));
    const auto opened = open_unfollowed(from, DELETE, OPEN_EXISTING);
    if (!opened) return std::unexpected(opened.error());
    // With RootDirectory null, FILE_RENAME_INFO needs a full path, hence the absolute name.
    const std::wstring name = fs::absolute(to).wstring();
    // The struct already holds one wchar_t of FileName, so the buffer has a character to spare.
    // FileNameLength gives the name's length in bytes, without a terminator.
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // ReplaceIfExists lets the rename overwrite an existing entry at the destination.
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    const bool moved = SetFileInformationByHandle(*opened, FileRenameInfo, rename,
                                                  static_cast<DWORD>(buffer.size()));
    const auto error = os_failure();
    CloseHandle(*opened);
    if (!moved) return error;
    return {};
}

// Through a handle of the entry itself, as the deletes and renames above: given a linked
// folder's name, Wine renames what it points to.
OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened as well as files. A link is opened as
    // itself and then renamed, not refused as open_unfollowed would refuse it.
    const HANDLE entry =
        CreateFileW(from.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return os_failure();
    const std::wstring name = fs::absolute(to).wstring();
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // An entry already at the destination makes this rename fail rather than be replaced.
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    const bool moved = SetFileInformationByHandle(entry, FileRenameInfo, rename,
                                                  static_cast<DWORD>(buffer.size()));
    const auto error = os_failure();
    CloseHandle(entry);
    if (!moved) return error;
    return {};
}

OsResult<void> create_directory_all(const fs::path& path) {
    // An empty path, which is the parent of a relative single name, counts as already made.
    if (path.empty()) return {};
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const int first = static_cast<int>(GetLastError());
    // A failure other than a missing parent is accepted only when a folder already stands there; a
    // file at the path keeps its error.
    if (!is_not_found(first)) {
        if (is_folder(path)) return {};
        return std::unexpected(first);
    }
    const fs::path parent = path.parent_path();
    // At a root the parent is the path itself, so the recursion stops here instead of running
    // forever.
    if (parent == path) return std::unexpected(first);
    // For example, for C:\a\b\c with only C:\a present: c fails as not found, the recursion makes
    // b, and then c is created.
    if (auto made = platform::create_directory_all(parent); !made) return made;
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const int code = static_cast<int>(GetLastError());  // before is_folder changes it
    // A folder made meanwhile by someone else also counts as success.
    if (is_folder(path)) return {};
    return std::unexpected(code);
}

}  // namespace kavlion::platform
