#include "forwarder/worker_load.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using kavlion::forwarder::WorkerLoad;

namespace {

std::vector<std::size_t> workers_of(const std::vector<WorkerLoad::Claim>& claims) {
    std::vector<std::size_t> out;
    for (const auto& c : claims) out.push_back(c.worker());
    return out;
}

}  // namespace

// A few long connections, all accepted by one worker, get a worker each; only then does
// a worker take a second one.
TEST(WorkerLoad, LongConnectionsAcceptedByOneWorkerGetAWorkerEach) {
    const auto load = std::make_shared<WorkerLoad>(4);
    std::vector<WorkerLoad::Claim> claims;
    for (int i = 0; i < 4; ++i) claims.push_back(load->claim(2));
    auto workers = workers_of(claims);
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(workers, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(claims.front().worker(), 2u);  // the accepting worker keeps the first
}

// With many connections the accepting worker keeps new ones while it has no more than
// the fewest plus half the average; ended claims count no longer.
TEST(WorkerLoad, ManyConnectionsStayWithinTheSlackAndEndedOnesFreeTheirWorker) {
    const auto load = std::make_shared<WorkerLoad>(2);
    std::vector<WorkerLoad::Claim> on_zero, on_one;
    for (int i = 0; i < 4; ++i) on_zero.push_back(load->claim_own(0));
    for (int i = 0; i < 4; ++i) on_one.push_back(load->claim_own(1));
    // The slack is a quarter of all connections here (half the average of two workers).
    EXPECT_EQ(load->claim(0).worker(), 0u);  // 4 against 4
    for (int i = 0; i < 3; ++i) on_zero.push_back(load->claim(0));
    EXPECT_EQ(workers_of(on_zero), std::vector<std::size_t>(7, 0));  // kept while <= 4 + 2
    EXPECT_EQ(load->claim(0).worker(), 1u);  // 7 against 4 + 2 is beyond it

    on_one.clear();  // worker 1's connections ended
    EXPECT_EQ(load->claim(0).worker(), 1u);
    on_zero.clear();
    EXPECT_EQ(load->claim(1).worker(), 1u);
}
