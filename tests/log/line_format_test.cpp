/*
 * Pins the exact text of a formatted log line. A fixed instant and target feed each level through
 * three layouts, then a message with an inner line feed and fields, then the UTC time format on
 * its own, including a time just before the epoch.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

using namespace kavlion::log;
using namespace std::chrono;

namespace {

// 2025-01-31T08:15:02.123456789Z: the nanoseconds must be cut, not rounded.
const system_clock::time_point when = sys_days{year{2025} / January / 31} + hours{8} + minutes{15} +
                                      seconds{2} + nanoseconds{123456789};

// Every event shares the fixed time and target, so the cases differ only in level, message and
// layout.
Event event_at(Level level, std::string_view message) {
    return Event{level, "kavlion::service", message, when, {}};
}

struct Case {
    Level level;
    LineFormat format;
    const char* expected;
};

}  // namespace

TEST(LineFormat, EachLevelInEachLayout) {
    const LineFormat desktop{.show_target = false, .colour = false};
    const LineFormat service_plain{.show_target = true, .colour = false};
    const LineFormat service_colour{.show_target = true, .colour = true};
    // Levels are right-aligned to five characters, so INFO and WARN get a leading blank. Colour
    // adds green, yellow or red around the level and dim codes around time, target and colon. The
    // desktop layout leaves out the target and its colon.
    const Case cases[] = {
        {Level::Info, desktop, "2025-01-31T08:15:02.123456Z  INFO service stopping\n"},
        {Level::Warn, desktop, "2025-01-31T08:15:02.123456Z  WARN service stopping\n"},
        {Level::Error, desktop, "2025-01-31T08:15:02.123456Z ERROR service stopping\n"},
        {Level::Info, service_plain,
         "2025-01-31T08:15:02.123456Z  INFO kavlion::service: service stopping\n"},
        {Level::Warn, service_plain,
         "2025-01-31T08:15:02.123456Z  WARN kavlion::service: service stopping\n"},
        {Level::Error, service_plain,
         "2025-01-31T08:15:02.123456Z ERROR kavlion::service: service stopping\n"},
        {Level::Info, service_colour,
         "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
         "\x1b[2mkavlion::service\x1b[0m\x1b[2m:\x1b[0m service stopping\n"},
        {Level::Warn, service_colour,
         "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
         "\x1b[2mkavlion::service\x1b[0m\x1b[2m:\x1b[0m service stopping\n"},
        {Level::Error, service_colour,
         "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
         "\x1b[2mkavlion::service\x1b[0m\x1b[2m:\x1b[0m service stopping\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_line(event_at(c.level, "service stopping"), c.format), c.expected);
    }
}

// The inner line feed is written as it stands, not escaped, and fields follow after a blank as
// name=value, unquoted even when the value holds a space.
TEST(LineFormat, MessageKeepsInnerLineFeedsAndFieldsFollowIt) {
    const std::array<Field, 2> fields{Field{"code", "5"}, Field{"peer", "a b"}};
    Event event = event_at(Level::Warn, "first\nsecond");
    event.fields = fields;
    EXPECT_EQ(format_line(event, {.show_target = true, .colour = true}),
              "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mkavlion::service\x1b[0m\x1b[2m:\x1b[0m first\nsecond code=5 peer=a b\n");
}

// Microseconds pad to six digits, so 42 becomes 000042. One nanosecond before the epoch falls
// 999999999 ns into 23:59:59, and cutting that gives 999999.
TEST(LineFormat, TimeIsUtcWithMicrosecondsZeroPadded) {
    EXPECT_EQ(
        format_time(sys_days{year{2024} / March / 5} + hours{1} + seconds{7} + microseconds{42}),
        "2024-03-05T01:00:07.000042Z");
    // Before the epoch the fraction still counts forward from the whole second.
    EXPECT_EQ(format_time(system_clock::time_point{} - nanoseconds{1}),
              "1969-12-31T23:59:59.999999Z");
}
