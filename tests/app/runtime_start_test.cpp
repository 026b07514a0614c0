#include "app/desktop_role.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "app/error_report.hpp"
#include "support/failing_thread_start.hpp"

using namespace kavlion;

// The program's runtime has a worker per core, the shell runtime one more: a failure at the
// first, at the program's last and at the shell's start each ends the start-up with the
// report, and leaves no thread of either running.
TEST(DesktopStartUp, AWorkerThatCannotStartIsReportedAsARuntimeFailure) {
    const int program_workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string system_error =
        std::system_error(EAGAIN, std::generic_category()).code().message() + " (os error " +
        std::to_string(EAGAIN) + ")";
    for (const int fail_at : {1, program_workers, program_workers + 1}) {
        test_support::FailingThreadStart start(fail_at);
        const auto made = app::start_runtimes(start.seam());
        ASSERT_FALSE(made.has_value()) << fail_at;
        EXPECT_EQ(app::error_report(made.error()),
                  "Error: 创建异步运行时失败\n\nCaused by:\n    " + system_error + "\n");
        EXPECT_EQ(start.attempts(), fail_at);
        EXPECT_EQ(start.ended(), start.started()) << fail_at;
    }
}
