// The program as a process: role choice, exit codes and the error report on standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../log/test_support.hpp"
#include "kavlion_executable.hpp"
#include "support/child_process.hpp"

using namespace kavlion;
using namespace kavlion::test;

namespace {

class Program : public ::testing::Test {
  protected:
    RunResult run(const std::vector<std::string>& args) {
        return run_program(kavlion_executable(), args, folder.path());
    }
    TempFolder folder;
    // Commands that copy rules would write here, never into the machine's folder.
    ScopedEnv program_data{"PROGRAMDATA", (folder.path() / "programdata").string()};
    ScopedEnv notify_socket{"NOTIFY_SOCKET", std::nullopt};
};

}  // namespace

TEST_F(Program, StopOfAServiceThatDoesNotExistFailsWithTheReport) {
    // The suite's lock keeps the real service name unregistered while this runs.
    const auto result = run({"stop"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string head = "Error: IO error in winapi call\n\nCaused by:\n    ";
    EXPECT_EQ(result.err.rfind(head, 0), 0u) << result.err;
    // One cause, on one line: nothing but the report.
    EXPECT_EQ(result.err.find('\n', head.size()), result.err.size() - 1) << result.err;
#ifdef _WIN32
    // ERROR_SERVICE_DOES_NOT_EXIST. On Linux the cause depends on whether systemd runs.
    EXPECT_TRUE(result.err.ends_with(" (os error 1060)\n")) << result.err;
#endif
}

TEST_F(Program, RoleChoiceAndItsReports) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"Stop"}, "Error: 未知命令: Stop\n"},
        // Only the first argument after the program path counts.
        {{"", "install"}, "Error: 未知命令: \n"},
        {{"命令", "stop"}, "Error: 未知命令: 命令\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(Program, ServiceOutsideTheServiceManagerFailsWithTheDispatcherError) {
    const auto result = run({"--service", "ignored"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string head =
        "Error: starting the service dispatcher failed\n\nCaused by:\n"
        "    0: IO error in winapi call\n    1: ";
    EXPECT_EQ(result.err.rfind(head, 0), 0u) << result.err;
    EXPECT_TRUE(result.err.ends_with(" (os error 1063)\n")) << result.err;
    // Nothing was set up: no service folder, no log.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "programdata"));
}
