/*
 * Tests the global log facade. With no destination installed nothing is enabled and calls are
 * dropped. Once a destination is installed, info, warn and error reach it as formatted events,
 * while debug and trace stay disabled. install_if_none keeps whichever destination came first. The
 * fixture installs nullptr before and after each test so no destination carries over.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavlion;

namespace {

struct Captured {
    log::Level level;
    std::string target;
    std::string message;
};

class Capture : public log::Destination {
public:
    void write(const log::Event& event) override {
        // Target and message are converted to owned strings, so each record stays readable after
        // write returns.
        events.push_back({event.level, std::string(event.target), std::string(event.message)});
    }
    std::vector<Captured> events;
};

class LogFacade : public ::testing::Test {
protected:
    // Installing nullptr clears the destination, so each test starts with none.
    void SetUp() override { log::install(nullptr); }
    void TearDown() override { log::install(nullptr); }
};

}  // namespace

TEST_F(LogFacade, DropsEverythingUntilInstalledAndDebugAndTraceAlways) {
    EXPECT_FALSE(log::enabled(log::Level::Error));
    // Sent before any install, so it must not appear in the capture later on.
    log::error("kavlion::forwarder", "lost {}", 1);

    auto capture = std::make_shared<Capture>();
    log::install(capture);
    log::info("kavlion::forwarder", "TCP bind {} failed", "127.0.0.1:80");
    log::debug("kavlion::forwarder", "never");
    log::trace("kavlion::forwarder", "never");
    log::warn("kavlion::service", "w");
    log::error("kavlion::service", "e{}", 2);

    EXPECT_FALSE(log::enabled(log::Level::Debug));
    EXPECT_FALSE(log::enabled(log::Level::Trace));
    // Three events: info, warn and error. The early error and the debug and trace calls leave
    // nothing.
    ASSERT_EQ(capture->events.size(), 3u);
    EXPECT_EQ(capture->events[0].level, log::Level::Info);
    EXPECT_EQ(capture->events[0].target, "kavlion::forwarder");
    EXPECT_EQ(capture->events[0].message, "TCP bind 127.0.0.1:80 failed");
    EXPECT_EQ(capture->events[1].level, log::Level::Warn);
    EXPECT_EQ(capture->events[2].message, "e2");
}

TEST_F(LogFacade, InstallIfNoneKeepsTheFirstDestination) {
    auto first = std::make_shared<Capture>();
    auto second = std::make_shared<Capture>();
    EXPECT_TRUE(log::install_if_none(first));
    // Returns false because first is still in place, so second never receives the info line.
    EXPECT_FALSE(log::install_if_none(second));
    log::info("kavlion::service", "x");
    EXPECT_EQ(first->events.size(), 1u);
    EXPECT_TRUE(second->events.empty());
}
