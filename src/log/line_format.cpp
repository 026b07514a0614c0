/*
 * Builds the text of one log line from an event: a UTC time stamp, a fixed-width level, an
 * optional target, the message and any fields. Each colourable piece goes through painted, so with
 * colour off the line is the same text with no escape sequences in it.
 */
#include "log/line_format.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace kavlion::log {

namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Every name is five characters, shorter ones padded with a leading blank, so messages start in
// the same column; a value outside the enumeration prints as question marks.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

// Appends text, wrapped in the colour's sequences when colour is on.
void painted(std::string& out, bool colour, std::string_view sequence, std::string_view text) {
    if (colour) out += sequence;
    out += text;
    if (colour) out += reset;
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Flooring rather than truncating keeps times before 1970 on the right day, so the remainder
    // micros - day is never negative and is always less than one day.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    if (!date.ok() || int(date.year()) < 0 || int(date.year()) > 9999) return "<unknown time>";
    const hh_mm_ss clock(micros - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::string format_line(const Event& event, const LineFormat& format) {
    const bool c = format.colour;
    std::string out;
    // Room for the fixed parts plus target and message; fields, if any, may still make the string
    // grow.
    out.reserve(64 + event.target.size() + event.message.size());
    painted(out, c, dim, format_time(event.time));
    out += ' ';
    painted(out, c, level_colour(event.level), level_text(event.level));
    out += ' ';
    if (format.show_target) {
        painted(out, c, dim, event.target);
        painted(out, c, dim, ":");
        out += ' ';
    }
    out += event.message;
    // Names and values are written as they stand, without quoting, each as " name=value".
    for (const Field& field : event.fields) {
        fmt::format_to(std::back_inserter(out), " {}={}", field.name, field.value);
    }
    out += '\n';
    return out;
}

}  // namespace kavlion::log
