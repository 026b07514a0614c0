#ifndef _WIN32

#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

using namespace kavlion::platform;
using namespace std::chrono_literals;

namespace {

const RunOptions capture{.time_limit = 10s, .capture_output = true};

}  // namespace

// Sockets the runtime opens are not close-on-exec; a child that kept them would hold the
// rules' ports and connections open.
TEST(RunProcess, ChildHoldsNoDescriptorOfTheParent) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    const int high = fcntl(socket, F_DUPFD, 100);
    ASSERT_GE(high, 100);
    ASSERT_EQ(fcntl(high, F_GETFD) & FD_CLOEXEC, 0);

    // ls lists its own descriptors: the three standard ones and the folder it reads.
    const auto listing = run_process("/bin/ls", {"/proc/self/fd"}, capture);
    ::close(high);
    ::close(socket);
    ASSERT_TRUE(listing) << listing.error().full();
    EXPECT_EQ(listing->exit_code, 0);
    std::set<int> descriptors;
    std::istringstream lines(listing->output);
    for (int fd = 0; lines >> fd;) descriptors.insert(fd);
    EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2, 3})) << listing->output;
}

TEST(RunProcess, ExitCodesOutputAndFailures) {
    const auto exited = run_process("/bin/sh", {"-c", "printf 'a b\\n'; exit 7"}, capture);
    ASSERT_TRUE(exited) << exited.error().full();
    EXPECT_EQ(exited->exit_code, 7);
    EXPECT_EQ(exited->output, "a b\n");

    // Without capture and without a time limit: the output goes nowhere, the wait is for
    // the child's end.
    const auto uncaptured = run_process("/bin/sh", {"-c", "echo lost; exit 3"}, {});
    ASSERT_TRUE(uncaptured) << uncaptured.error().full();
    EXPECT_EQ(uncaptured->exit_code, 3);
    EXPECT_EQ(uncaptured->output, "");

    EXPECT_FALSE(run_process("/bin/sh", {"-c", "kill -9 $$"}, capture));
    EXPECT_FALSE(run_process("/bin/sh", {"-c", "exec sleep 30"},
                             {.time_limit = 200ms, .capture_output = false}));
    EXPECT_FALSE(run_process("/bin/sh", {"-c", "exec yes"},
                             {.time_limit = 10s, .capture_output = true, .max_output = 4096}));
    const auto missing = run_process("/nonexistent/program", {}, capture);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full().find("(os error 2)"), std::string::npos);
}

#endif
