#pragma once

// A fresh folder, removed with everything in it: a place for a program that "install" accepts,
// wherever the checkout stands. On Linux beside the test executable: the build tree is the
// user's own, and even in the system's temporary folder nobody else may replace it. Under Wine
// at the root of the prefix's system drive, which only its owner may change, since Wine
// describes the folders above the checkout by their Linux modes, with no sticky bit.

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include "platform/process_paths.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kavlion::test {

class ProgramFolder {
  public:
    // `kind` names the suite in the folder's name, which holds a blank and CJK characters so
    // that every use of the path has to quote or convert it.
    explicit ProgramFolder(std::string_view kind = "test") {
        std::random_device random;
        path_ = base() / fmt::format("kavlion 程序-{}-{:08x}{:08x}", kind, random(), random());
        std::filesystem::create_directories(path_);
    }
    // Where such folders are made.
    static std::filesystem::path base() {
#ifdef _WIN32
        wchar_t windows[MAX_PATH];
        const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
        return std::filesystem::path(std::wstring(windows, length)).root_path();
#else
        return platform::executable_path().value_or(std::filesystem::path()).parent_path();
#endif
    }
    ~ProgramFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kavlion::test
