/*
 * Reports one message to the Windows event log under a named source, registering the source for
 * this single call and deregistering it afterwards; a failed conversion or registration drops the
 * message silently.
 */
#include "platform/system_event_log.hpp"

#include <windows.h>

#include "core/text.hpp"

namespace kavlion::platform {

void write_system_event(std::string_view source, EventKind kind, std::string_view text) {
    const auto name = core::utf8_to_utf16(source);
    const auto message = core::utf8_to_utf16(text);
    if (!name || !message) return;
    const HANDLE log =
        RegisterEventSourceW(nullptr, reinterpret_cast<const wchar_t*>(name->c_str()));
    if (log == nullptr) return;
    const WORD type = kind == EventKind::Error     ? EVENTLOG_ERROR_TYPE
                      : kind == EventKind::Warning ? EVENTLOG_WARNING_TYPE
                                                   : EVENTLOG_INFORMATION_TYPE;
    // The message is the event's only insertion string; its event ID and category are zero.
    const wchar_t* strings[] = {reinterpret_cast<const wchar_t*>(message->c_str())};
    ReportEventW(log, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

}  // namespace kavlion::platform
