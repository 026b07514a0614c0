/*
 * Opens a file for appending without ever writing through a link in its place, judges whether the
 * file's owner and access list can be trusted, and writes whole byte strings to its end. The
 * native handle is kept as an integer, with the integer form of INVALID_HANDLE_VALUE meaning none
 * held. Moves hand the handle over and leave that marker behind, so close and the destructor close
 * each handle once. trust reads the attributes, the link count and the descriptor through the same
 * handle and leaves the verdict to file_trust_of.
 */
#include "platform/append_file.hpp"

#include <aclapi.h>
#include <windows.h>

#include <utility>

#include "platform/os_error.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/reparse.hpp"

namespace kavlion::platform {

namespace {

// Marks an AppendFile that holds no handle; a default, closed or moved-from object carries it.
const std::intptr_t no_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

}  // namespace

core::Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every WriteFile land at the end.
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // OPEN_ALWAYS creates a missing file and opens an existing one, so a failure here is the
    // system refusing the open.
    if (handle == INVALID_HANDLE_VALUE) return core::fail(last_os_error_text());
    // A link in the file's place is opened as itself and refused, never written through.
    if (is_reparse_point(handle)) {
        // No AppendFile takes this handle over, so it is closed here before the failure is
        // returned.
        CloseHandle(handle);
        return core::fail(os_error_text(static_cast<int>(STOPPED_ON_LINK)));
    }
    return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : native_(std::exchange(other.native_, no_handle)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this guard a self-move would close the handle and then take back the marker.
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, no_handle);
    }
    return *this;
}

AppendFile::~AppendFile() {
    close();
}

void AppendFile::close() {
    if (native_ != no_handle) CloseHandle(as_handle(native_));
    native_ = no_handle;
}

FileTrust AppendFile::trust(OwnAccount own) const {
    BY_HANDLE_FILE_INFORMATION info{};
    // A file whose information cannot be read is judged untrusted rather than reported as an
    // error.
    if (!GetFileInformationByHandle(as_handle(native_), &info)) return FileTrust::Untrusted;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(as_handle(native_), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        // An unreadable descriptor goes on as null, which file_trust_of always judges untrusted.
        descriptor = nullptr;
    }
    const FileTrust trust =
        file_trust_of(info.dwFileAttributes, info.nNumberOfLinks, descriptor, own);
    // LocalFree of null does nothing, so this line serves both the read and the unread descriptor.
    LocalFree(descriptor);
    return trust;
}

bool AppendFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so writes go in pieces of at most 0x40000000 bytes; for
        // example, 2.5 GiB is sent as 1 GiB, 1 GiB, then 0.5 GiB.
        const DWORD chunk =
            bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        // A write that moves zero bytes counts as a failure, since the loop would otherwise spin
        // without progress; a short write just loops on the rest.
        if (!WriteFile(as_handle(native_), bytes.data(), chunk, &written, nullptr) ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace kavlion::platform
