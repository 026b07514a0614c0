#pragma once

#include <cstdint>
#include <string>

namespace kavlion::platform {

// The system's message for an operating-system error code, followed by
// " (os error N)". On Windows the code is a Win32 error, on Linux an errno value.
std::string os_error_text(int code);

// os_error_text of the calling thread's last error (GetLastError / errno).
std::string last_os_error_text();
int last_os_error();

// An error of the Windows interface layer: the system's message, a blank and the
// code as an HRESULT in parentheses ("0x" and eight upper-case hexadecimal digits).
std::string hresult_error_text(std::uint32_t hresult);

#ifdef _WIN32
// The system's message for a Win32 error or an HRESULT, without its line end; empty when the
// system has none.
std::string system_message(std::uint32_t code);
#endif

}  // namespace kavlion::platform
