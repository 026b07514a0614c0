/*
 * Tests where the configuration folders resolve. The service folder is PROGRAMDATA joined with
 * "Kavlion", or a platform default when the variable is unset. The desktop folder is the absolute
 * folder that holds the running test executable. The local ProgramData helper changes the variable
 * for the test and restores the value it found at construction.
 */
#include "model/config_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/path_text.hpp"

namespace fs = std::filesystem;
using namespace kavlion;

namespace {

// Sets (or with nullopt removes) PROGRAMDATA for this process; restores it afterwards.
class ProgramData {
  public:
    // When PROGRAMDATA is unset here, saved_ stays empty, so the destructor removes the variable
    // again.
    ProgramData() {
        if (const char* now = std::getenv("PROGRAMDATA")) saved_ = now;
    }
    ~ProgramData() { set(saved_); }

    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // On Windows the value is taken as UTF-8 and widened through a u8string path, so "数据"
        // keeps its characters. A null pointer removes the variable.
        const std::wstring wide =
            value ? fs::path(std::u8string(value->begin(), value->end())).native() : L"";
        SetEnvironmentVariableW(L"PROGRAMDATA", value ? wide.c_str() : nullptr);
#else
        if (value) {
            setenv("PROGRAMDATA", value->c_str(), 1);
        } else {
            unsetenv("PROGRAMDATA");
        }
#endif
    }

  private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST(ConfigDirs, ServiceFolderFollowsProgramData) {
#ifdef _WIN32
    // Expected folders per platform: the default when unset, and the non-ASCII folder with Kavlion
    // appended when set.
    const std::string unset = "C:\\ProgramData\\Kavlion";
    const std::string set = "D:\\数据";
    const std::string set_result = "D:\\数据\\Kavlion";
#else
    const std::string unset = "/var/lib/Kavlion";
    const std::string set = "/srv/数据";
    const std::string set_result = "/srv/数据/Kavlion";
#endif
    const struct {
        std::optional<std::string> value;
        std::string folder;
    } cases[] = {
        {std::nullopt, unset},
        {set, set_result},
        {"", "Kavlion"},  // set but empty: kept, which leaves a relative folder
    };
    // Declared outside the loop so that one saved value is restored after all three cases.
    ProgramData program_data;
    for (const auto& c : cases) {
        program_data.set(c.value);
        // path_text turns the path into a string comparable with the expected narrow text.
        EXPECT_EQ(platform::path_text(model::service_config_dir()), c.folder)
            << (c.value ? *c.value : "<unset>");
    }
}

TEST(ConfigDirs, DesktopFolderHoldsTheExecutable) {
#ifdef _WIN32
    // The file name of this test binary, which must sit directly in the desktop folder.
    const char* name = "model_tests.exe";
#else
    const char* name = "model_tests";
#endif
    const fs::path folder = model::gui_config_dir();
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << folder;
}
