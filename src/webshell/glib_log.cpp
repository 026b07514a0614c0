/*
 * Installs, once per process, a GLib structured-log writer. It maps each GLib level to the
 * program's level and drops events below what the log enables. It emits the MESSAGE field under
 * one target, with GLIB_DOMAIN, when present, as an extra domain field.
 */
#include "webshell/glib_log.hpp"

#include <cstring>
#include <mutex>
#include <string_view>

#include <glib.h>

#include "log/log.hpp"

namespace kavlion::webshell {
namespace {

constexpr std::string_view TARGET = "kavlion::webshell";

log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
    if (!field.value) return {};
    // A negative length marks a NUL-terminated value, so the view runs to the terminator;
    // otherwise the given length is used as it is.
    if (field.length < 0) return static_cast<const char*>(field.value);
    return {static_cast<const char*>(field.value), static_cast<std::size_t>(field.length)};
}

GLogWriterOutput write_glib_event(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                  gpointer) {
    log::Level level = level_of(flags);
    // Disabled levels are still reported as handled, so GLib writes nothing of them elsewhere.
    if (!log::enabled(level)) return G_LOG_WRITER_HANDLED;
    std::string_view message;
    std::string_view domain;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    }
    if (domain.empty()) {
        log::emit(level, TARGET, message);
    } else {
        const log::Field extra[] = {{"domain", domain}};
        log::emit(level, TARGET, message, extra);
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_glib_event, nullptr, nullptr); });
}

}  // namespace kavlion::webshell
