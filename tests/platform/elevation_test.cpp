#include "platform/elevation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include "../support/temp_folder.hpp"
#include "platform/os_error.hpp"
#include "platform/process_paths.hpp"

using namespace kavlion::platform;
namespace fs = std::filesystem;

namespace {

using kavlion::test::TempFolder;

// Returns the lines without their newline characters. A missing file gives an empty vector,
// because the stream fails and the loop ends at once, so a failed run shows up as a mismatch
// rather than an exception.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

#ifndef _WIN32

namespace {

// A script standing in for pkexec or for the program: it writes its arguments, one a line, and
// its open descriptors into the folder, then exits with the given code.
fs::path write_recorder(const fs::path& folder, std::string_view name, int exit_code) {
    const fs::path script = folder / name;
    // printf '%s\n' "$@" prints each argument whole on its own line, so "it's $HOME *" comes back
    // as one line. ls /proc/$$/fd lists the descriptors the shell itself holds open.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (folder / "args").string() << "'\n"
                          << "ls /proc/$$/fd > '" << (folder / "fds").string() << "'\n"
                          << "exit " << exit_code << "\n";
    // Without the execute bit the launch would fail instead of running the script.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

}  // namespace

// Each case runs a fresh script that exits with pkexec_exit. Exits 0, 1 and 3 are expected back as
// the result. Exits 126 and 127 are expected as the cancelled error, with exactly the text
// windows_error_text gives for ELEVATION_CANCELLED.
TEST(Elevation, ThroughPkexecWithTheProgramAndTheOneArgument) {
    struct Case {
        int pkexec_exit;
        std::optional<std::uint32_t> code;  // nullopt: the cancelled error
    };
    const Case cases[] = {{0, 0u}, {1, 1u}, {3, 3u}, {126, std::nullopt}, {127, std::nullopt}};
    for (const auto& c : cases) {
        TempFolder folder;
        ElevationOptions options;
        options.pkexec = write_recorder(folder.path(), "pkexec", c.pkexec_exit);
        // This path never has to exist: the recorder only writes it down as the first argument.
        options.program = "/opt/kavlion/kavlion";
        options.as_root = false;
        // Words a shell would split or expand reach the program unchanged.
        const auto result = run_program_elevated("it's $HOME *", options);
        if (c.code) {
            ASSERT_TRUE(result.has_value()) << c.pkexec_exit << ": " << result.error().full();
            EXPECT_EQ(*result, *c.code);
        } else {
            ASSERT_FALSE(result.has_value()) << c.pkexec_exit;
            EXPECT_EQ(result.error().full(), "Operation canceled (0x800704C7)");
            EXPECT_EQ(result.error().full(), windows_error_text(ELEVATION_CANCELLED));
        }
        // The arguments are checked in the cancelled cases too: pkexec gets the program path, then
        // the single argument, with nothing added.
        EXPECT_EQ(lines_of(folder.path() / "args"),
                  (std::vector<std::string>{"/opt/kavlion/kavlion", "it's $HOME *"}))
            << c.pkexec_exit;
    }
}

// With no program set, the expected first argument is executable_path(), which is the test binary
// itself.
TEST(Elevation, OwnExecutableByDefault) {
    TempFolder folder;
    ElevationOptions options;
    options.pkexec = write_recorder(folder.path(), "pkexec", 0);
    options.as_root = false;
    ASSERT_TRUE(run_program_elevated("stop", options).has_value());
    EXPECT_EQ(lines_of(folder.path() / "args"),
              (std::vector<std::string>{executable_path()->string(), "stop"}));
}

// pkexec points at a name that does not exist, so success shows it was not used. Codes 126 and 127
// come back as plain exit codes here, not as cancellation, and the script gets only "install"
// because it is the program itself.
TEST(Elevation, AsRootTheProgramRunsItselfAndItsCodesAreItsOwn) {
    for (const int code : {0, 1, 126, 127}) {
        TempFolder folder;
        ElevationOptions options;
        options.pkexec = folder.path() / "no-pkexec";
        options.program = write_recorder(folder.path(), "kavlion", code);
        options.as_root = true;
        const auto result = run_program_elevated("install", options);
        ASSERT_TRUE(result.has_value()) << code << ": " << result.error().full();
        EXPECT_EQ(*result, static_cast<std::uint32_t>(code));
        EXPECT_EQ(lines_of(folder.path() / "args"), (std::vector<std::string>{"install"}));
    }
}

TEST(Elevation, TheRunInheritsNoDescriptorButTheStandardOnes) {
    TempFolder folder;
    // Descriptors as Asio makes its sockets: not close-on-exec.
    int leak[2];
    // pipe() sets no close-on-exec flag, and both ends stay open until after the run. That way any
    // descriptor leak would show in the script's fd list.
    ASSERT_EQ(pipe(leak), 0);
    ElevationOptions options;
    options.program = write_recorder(folder.path(), "kavlion", 0);
    options.as_root = true;
    const auto result = run_program_elevated("start", options);
    close(leak[0]);
    close(leak[1]);
    ASSERT_TRUE(result.has_value()) << result.error().full();
    for (const auto& fd : lines_of(folder.path() / "fds")) {
        EXPECT_NE(fd, std::to_string(leak[0]));
        EXPECT_NE(fd, std::to_string(leak[1]));
    }
}

// The expected message is "cannot run <launcher path>: " followed by the system text for ENOENT.
TEST(Elevation, AMissingLauncherIsAnErrorWithTheSystemsReason) {
    TempFolder folder;
    ElevationOptions options;
    options.pkexec = folder.path() / "pkexec";
    options.program = "/opt/kavlion/kavlion";
    options.as_root = false;
    const auto result = run_program_elevated("start", options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(),
              fmt::format("cannot run {}: {}", options.pkexec.string(), os_error_text(ENOENT)));
}

#else  // _WIN32

namespace {

// elevation_probe.exe records its arguments in the file that KAVLION_PROBE_OUT names and exits
// with the number its first argument gives.
fs::path probe() {
    // The probe is looked for next to the running test executable.
    return executable_path()->parent_path() / "elevation_probe.exe";
}

}  // namespace

TEST(Elevation, RunasOfTheProgramWithTheOneArgument) {
    TempFolder folder;
    const fs::path out = folder.path() / "args.txt";
    // The child inherits this variable. It is cleared after the loop so that later tests run
    // without it.
    SetEnvironmentVariableW(L"KAVLION_PROBE_OUT", out.wstring().c_str());
    for (const std::uint32_t code : {0u, 1u}) {
        // The probe exits with atoi of its one argument, so passing "0" or "1" should return that
        // same code. The output file should hold just that line.
        const auto result = run_program_elevated(std::to_string(code), {probe()});
        ASSERT_TRUE(result.has_value()) << result.error().full();
        EXPECT_EQ(*result, code);
        EXPECT_EQ(lines_of(out), (std::vector<std::string>{std::to_string(code)}));
    }
    SetEnvironmentVariableW(L"KAVLION_PROBE_OUT", nullptr);
}

TEST(Elevation, AFailedLaunchIsTheWindowsErrorText) {
    TempFolder folder;
    const auto result = run_program_elevated("start", {folder.path() / "missing.exe"});
    ASSERT_FALSE(result.has_value());
    // The pattern means the system text is on one line with no trailing line break, followed by
    // the code in its 0x8007 form.
    EXPECT_TRUE(std::regex_match(result.error().full(), std::regex(R"(\S[^\r\n]* \(0x8007....\))")))
        << result.error().full();
}

TEST(Elevation, WindowsErrorTexts) {
    const std::string cancelled = windows_error_text(ELEVATION_CANCELLED);
    EXPECT_TRUE(std::regex_match(cancelled, std::regex(R"(\S[^\r\n]*\S \(0x800704C7\))")))
        << cancelled;
    // When the system has no message for a code, only the wrapped hex value remains.
    EXPECT_EQ(windows_error_text(0x3FFE), "0x80073FFE");  // a code without a system message
}

#endif
