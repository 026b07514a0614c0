#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error_chain.hpp"

namespace kavlion::service {

// The target of the service module's log lines.
inline constexpr std::string_view LOG_TARGET = "kavlion::service";

// A current log file of at least this size is rotated when the service starts.
inline constexpr std::uintmax_t SERVICE_LOG_ROTATE_SIZE = 10 * 1024 * 1024;
// Older files kept beside the current one: kavlion.log.1 (newest) to kavlion.log.3.
inline constexpr int SERVICE_LOG_BACKUPS = 3;

// Where setup_service_log sent the service's lines.
enum class ServiceLogTarget { File, SystemLog };

// Sets up the service's log output in service_folder/logs/kavlion.log: checks the folders as the
// service must (check_service_folder), creates `logs` (with the protected access), rotates a
// full file, opens it for appending, checks it through its handle, and installs the process-wide
// destination (with target, colour unless NO_COLOR is set). No link is followed: rotation
// neither deletes nor renames one. A current file that cannot be opened (`logs` a folder the
// service may not write in, say) sends the lines to the system's log instead, so that none is
// lost; the service runs. A refused folder (a link or a file in the place of either folder
// among them), or a current file that is no regular file with one link and the service's owners
// (a link, a pipe, another's file), sends them there too and is the error: the start must fail
// with it, as it does for a refused folder.
core::Result<ServiceLogTarget> setup_service_log(const std::filesystem::path& service_folder);

// The service's log output while its folder is refused, so that no file of it goes there: each
// event of level info or above, as its target, a colon, a blank and its message, goes to the
// system's own log (the Application event log under the service's name on Windows, standard
// error and so systemd's journal on Linux). Another output already installed keeps its place.
void setup_system_event_log();

}  // namespace kavlion::service
