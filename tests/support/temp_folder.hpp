#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it, and the
// whole-file reads and writes the suites check files with.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace kavlion::test {

class TempFolder {
  public:
    // `kind` names the suite in the folder's name: kavlion-<kind>-<random>.
    explicit TempFolder(std::string_view kind = "test") {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("kavlion-{}-{:08x}{:08x}", kind, random(), random());
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace kavlion::test
