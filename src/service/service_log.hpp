#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavlion::service {

// The target of the service module's log lines.
inline constexpr std::string_view LOG_TARGET = "kavlion::service";

// A current log file of at least this size is rotated when the service starts.
inline constexpr std::uintmax_t SERVICE_LOG_ROTATE_SIZE = 10 * 1024 * 1024;
// Older files kept beside the current one: kavlion.log.1 (newest) to kavlion.log.3.
inline constexpr int SERVICE_LOG_BACKUPS = 3;

// Sets up the service's log output in service_folder/logs/kavlion.log: creates the
// folder (with the protected access), rotates a full file, opens it for appending and
// installs the process-wide destination (with target, colour unless NO_COLOR is set).
// Never fails: whatever goes wrong leaves the service with less of a log, or none. No link
// is followed: a link as `logs` or as the current file leaves the service without a log, and
// rotation neither deletes nor renames one.
void setup_service_log(const std::filesystem::path& service_folder);

// The service's log output while its folder is refused, so that no file of it goes there: each
// event of level info or above, as its target, a colon, a blank and its message, goes to the
// system's own log (the Application event log under the service's name on Windows, standard
// error and so systemd's journal on Linux). Another output already installed keeps its place.
void setup_system_event_log();

}  // namespace kavlion::service
