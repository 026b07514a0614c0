#pragma once

// A fresh folder beside the test executable, removed with everything in it: a place for a
// program that "install" accepts. The build tree, unlike the system's temporary folder, is one
// that only its owner may change.

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include "platform/process_paths.hpp"

namespace kavlion::test {

class ProgramFolder {
  public:
    // `kind` names the suite in the folder's name, which holds a blank and CJK characters so
    // that every use of the path has to quote or convert it.
    explicit ProgramFolder(std::string_view kind = "test") {
        std::random_device random;
        const auto self = platform::executable_path().value_or(std::filesystem::path());
        path_ = self.parent_path() /
                fmt::format("kavlion 程序-{}-{:08x}{:08x}", kind, random(), random());
        std::filesystem::create_directories(path_);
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
