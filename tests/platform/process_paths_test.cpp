/*
 * Checks the process-path helpers against the standard library and the live environment. The
 * executable path must be absolute and name a regular file, and the current directory must match
 * std::filesystem::current_path. An environment variable is read back after it is removed, set to
 * non-ASCII text and set empty. The helpers write the variable through the call that matches the
 * build.
 */
#include "platform/process_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace kavlion::platform;

namespace {

// Builds the path from UTF-8 bytes, so non-ASCII text compares equal whatever narrow encoding the
// platform uses.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Sets (or with nullopt removes) a variable in the environment the process itself reads.
void set_variable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring key(name, name + std::char_traits<char>::length(name));
    // The wide value comes through the same UTF-8 path conversion, and a null value pointer
    // removes the variable.
    const std::wstring wide = value ? utf8_path(*value).native() : L"";
    SetEnvironmentVariableW(key.c_str(), value ? wide.c_str() : nullptr);
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

}  // namespace

TEST(ProcessPaths, ExecutableAndCurrentFolder) {
    const auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute()) << *exe;
    EXPECT_TRUE(fs::is_regular_file(*exe)) << *exe;

    const auto cwd = current_directory();
    ASSERT_TRUE(cwd);
    EXPECT_TRUE(fs::equivalent(*cwd, fs::current_path())) << *cwd;
}

TEST(ProcessPaths, EnvironmentVariableUnsetSetAndEmpty) {
    const char* name = "KAVLION_TEST_VARIABLE";
    set_variable(name, std::nullopt);
    EXPECT_FALSE(environment_path(name).has_value());

    const std::string value = "a b/\u00fc中";
    set_variable(name, value);
    const auto read = environment_path(name);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == utf8_path(value)) << *read;

    set_variable(name, "");
    const auto empty = environment_path(name);
    ASSERT_TRUE(empty) << "an empty value counts as set";
    EXPECT_TRUE(empty->empty());

    set_variable(name, std::nullopt);
}
