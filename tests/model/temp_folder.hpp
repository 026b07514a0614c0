/*
 * Test helpers: a temporary folder with a random name under the system's temporary folder, plus
 * whole-file binary read and write. The folder is created in the constructor and removed with its
 * contents in the destructor. Copying is deleted so that only one object ever removes it.
 */
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        std::random_device random;
        // Two random_device draws, each formatted as at least 8 hex digits, give a suffix of 16 or
        // more digits.
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("kavlion-model-{:08x}{:08x}", random(), random());
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // Removal errors are ignored so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// If the file cannot be opened, the iterators meet at once and the result is an empty string.
inline std::string file_content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes in binary so bytes are not translated. A failed open or write is not reported.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}
