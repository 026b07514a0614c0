#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"

// Running a program with administrator rights and waiting for it: the Windows shell's "runas"
// on Windows, pkexec on Linux (or the program itself when the process already runs as root).

namespace kavlion::platform {

// Where the elevated run comes from. The defaults are the real ones; tests point the paths at
// stand-ins.
struct ElevationOptions {
    // The program to run; empty means this process's own executable.
    std::filesystem::path program;
#ifndef _WIN32
    // polkit's launcher, at its fixed place rather than looked up on PATH: the elevation
    // prompt must come from the system's own tool.
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    // Whether this process already runs as root; unset means the effective user id decides.
    std::optional<bool> as_root;
#endif
};

// Windows' ERROR_CANCELLED: the user declined the elevation prompt.
inline constexpr std::uint32_t ELEVATION_CANCELLED = 1223;

// The text of a Windows error code: the system's message, a blank and the code as an HRESULT in
// parentheses; the HRESULT alone when the system has no message. On Linux only the code of a
// declined prompt is known (it reads as the system's "operation canceled").
std::string windows_error_text(std::uint32_t code);

// Runs the program elevated with `argument` as its only argument, passed unchanged (no shell,
// no quoting), waits for it without a time limit and answers its exit code. Blocks the calling
// thread for as long as the prompt and the run take. A declined prompt is the error of
// ELEVATION_CANCELLED on both systems.
core::Result<std::uint32_t> run_program_elevated(std::string_view argument,
                                                 const ElevationOptions& options = {});

}  // namespace kavlion::platform
