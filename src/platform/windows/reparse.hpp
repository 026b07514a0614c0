#pragma once

#include <windows.h>

namespace kavlion::platform {

// ERROR_STOPPED_ON_SYMLINK, which the mingw headers lack: an open that would have had to follow
// a link, refused.
inline constexpr DWORD STOPPED_ON_LINK = 681;

// Whether an open handle is one of a reparse point (a symbolic link, a junction), opened with
// FILE_FLAG_OPEN_REPARSE_POINT and FILE_READ_ATTRIBUTES. A handle whose information cannot be read
// counts as one.
inline bool is_reparse_point(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !GetFileInformationByHandle(handle, &info) ||
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace kavlion::platform
