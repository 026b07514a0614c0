#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

namespace kavlion::platform {
namespace {

// The process's own limit is lowered for the test and put back afterwards.
class DescriptorLimit : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &former_), 0); }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &former_); }

    static rlimit current() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return limit;
    }

    rlimit former_{};
};

TEST_F(DescriptorLimit, SoftLimitRisesToTheHardOne) {
    if (former_.rlim_max == RLIM_INFINITY || former_.rlim_max < 64) {
        GTEST_SKIP() << "needs a finite hard limit of 64 or more";
    }
    rlimit low = former_;
    low.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    raise_descriptor_limit();
    EXPECT_EQ(current().rlim_cur, former_.rlim_max);
    EXPECT_EQ(current().rlim_max, former_.rlim_max);

    // Already at the hard limit: nothing changes.
    raise_descriptor_limit();
    EXPECT_EQ(current().rlim_cur, former_.rlim_max);
}

}  // namespace
}  // namespace kavlion::platform
#endif
