#include "desktop/service_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace kavlion::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A service whose queries answer the given statuses in turn, the last one from then on; it
// notes when each query was made.
struct ScriptedService {
    std::vector<ServiceStatusText> answers;
    std::vector<Clock::time_point> queries;

    ServiceStatusSource source() {
        return [this] {
            queries.push_back(Clock::now());
            return last_answer();
        };
    }
    // The answer of the latest query.
    const ServiceStatusText& last_answer() const {
        return answers[std::min(queries.size(), answers.size()) - 1];
    }
};

constexpr ServiceWaitLimits WAIT_LIMITS{.start_timeout = 300ms, .wait_timeout = 200ms,
                                  .poll_interval = 10ms};

struct Waited {
    ServiceStatusText status;
    Clock::duration took;
};

Waited wait(const std::string& action, ScriptedService& service) {
    asio::io_context io;
    const auto began = Clock::now();
    auto answer = asio::co_spawn(io, wait_for_service_state(action, service.source(), WAIT_LIMITS),
                                 asio::use_future);
    io.run();
    return {answer.get(), Clock::now() - began};
}

}  // namespace

TEST(ServiceWait, EndsAtTheFirstStatusThatSettlesTheAction) {
    struct Case {
        std::string action;
        std::vector<ServiceStatusText> answers;
        ServiceStatusText status;
        std::size_t queries;
    };
    const Case cases[] = {
        {"start", {"Stopped", "StartPending", "Running", "Stopped"}, "Running", 3},
        {"stop", {"Running", "StopPending", "Stopped", "Running"}, "Stopped", 3},
        {"stop", {"StopPending", "NotInstalled"}, "NotInstalled", 2},
        {"stop", {"ContinuePending"}, "ContinuePending", 1},
        // One query, whatever it reads.
        {"install", {"Stopped", "Running"}, "Stopped", 1},
        {"uninstall", {"StopPending", "NotInstalled"}, "StopPending", 1},
        {"install", {"NotInstalled"}, "NotInstalled", 1},
    };
    for (const auto& c : cases) {
        ScriptedService service{c.answers, {}};
        EXPECT_EQ(wait(c.action, service).status, c.status) << c.action;
        EXPECT_EQ(service.queries.size(), c.queries) << c.action;
    }
}

TEST(ServiceWait, AnswersTheLastStatusOnlyOnceTheLimitHasPassed) {
    struct Case {
        std::string action;
        std::vector<ServiceStatusText> answers;  // none of them settles the action
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        // Still starting at the limit: the caller counts that as a success.
        {"start", {"StartPending"}, WAIT_LIMITS.start_timeout},
        // A service that fails while starting does not end the wait early.
        {"start", {"StartPending", "Stopped"}, WAIT_LIMITS.start_timeout},
        {"start", {"NotInstalled"}, WAIT_LIMITS.start_timeout},
        {"stop", {"Running"}, WAIT_LIMITS.wait_timeout},
        {"stop", {"Running", "StopPending"}, WAIT_LIMITS.wait_timeout},
    };
    for (const auto& c : cases) {
        ScriptedService service{c.answers, {}};
        const auto waited = wait(c.action, service);
        // How many queries fit before the limit depends on the machine's load; what holds
        // whatever their number: the answer came once the limit had passed, it is what the
        // last query read, and between two queries lies at least the pause.
        EXPECT_GE(waited.took, c.limit) << c.action;
        ASSERT_FALSE(service.queries.empty()) << c.action;
        EXPECT_EQ(waited.status, service.last_answer()) << c.action;
        for (std::size_t i = 1; i < service.queries.size(); ++i) {
            EXPECT_GE(service.queries[i] - service.queries[i - 1], WAIT_LIMITS.poll_interval);
        }
    }
}
