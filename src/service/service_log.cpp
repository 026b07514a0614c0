#include "service/service_log.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <system_error>

#include "log/file_sink.hpp"
#include "log/line_destination.hpp"
#include "log/log.hpp"
#include "model/service_name.hpp"
#include "platform/append_file.hpp"
#include "platform/files.hpp"
#include "platform/folder_access.hpp"
#include "platform/log_environment.hpp"
#include "platform/system_event_log.hpp"
#include "service/service_folder.hpp"

namespace kavlion::service {

namespace fs = std::filesystem;

namespace {

fs::path older_file(const fs::path& current, int n) {
    // Appended piece by piece: "." + text builds a temporary that GCC 12 at -O3 takes for an
    // overlapping copy (-Wrestrict).
    fs::path older = current;
    older += ".";
    older += std::to_string(n);
    return older;
}

// Moves every file up by one, dropping the oldest; each failure is ignored and the
// next step still runs, so at worst the service appends to the old current file. A link in
// the place of either file of a step makes that step fail: it is neither deleted, renamed nor
// renamed onto, so nothing it points to is touched.
void rotate(const fs::path& current) {
    for (int n = SERVICE_LOG_BACKUPS; n >= 1; --n) {
        const fs::path target = older_file(current, n);
        const fs::path source = n == 1 ? current : older_file(current, n - 1);
        if (platform::is_link(target) || platform::is_link(source)) continue;
        if (platform::file_exists(target)) (void)platform::delete_unfollowed(target);
        if (platform::file_exists(source)) (void)platform::move_unfollowed(source, target);
    }
}

class SystemEventDestination final : public log::Destination {
  public:
    void write(const log::Event& event) override {
        if (event.level > log::max_level) return;
        const auto kind = event.level == log::Level::Error  ? platform::EventKind::Error
                          : event.level == log::Level::Warn ? platform::EventKind::Warning
                                                            : platform::EventKind::Information;
        platform::write_system_event(model::SERVICE_NAME, kind,
                                     fmt::format("{}: {}", event.target, event.message));
    }
};

}  // namespace

core::Result<ServiceLogTarget> setup_service_log(const fs::path& service_folder) {
    if (auto checked = check_service_folder(service_folder); !checked) {
        setup_system_event_log();
        return std::unexpected(std::move(checked.error()));
    }
    const fs::path folder = service_folder / "logs";
    // Whatever a link in the folder's place points to is no place for the service's files.
    if (platform::is_link(folder)) {
        setup_system_event_log();
        return ServiceLogTarget::SystemLog;
    }

    const fs::path current = folder / "kavlion.log";
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(current, ec);
    if (!ec && size >= SERVICE_LOG_ROTATE_SIZE) rotate(current);

    auto file = platform::AppendFile::open(current);
    if (!file) {
        setup_system_event_log();
        // Nothing of it was used: a look at the path only says why, for the refusal.
        const auto found = platform::file_trust(current, platform::OwnAccount::Trusted);
        if (found && *found == platform::FileTrust::NotAFile) {
            return std::unexpected(file_refusal(current, *found));
        }
        return ServiceLogTarget::SystemLog;
    }
    if (const auto found = file->trust(platform::OwnAccount::Trusted);
        found != platform::FileTrust::Trusted) {
        setup_system_event_log();
        return std::unexpected(file_refusal(current, found));
    }

    const log::LineFormat format{.show_target = true, .colour = !platform::no_color_requested()};
    auto destination = std::make_shared<log::LineDestination>(
        format, std::make_unique<log::FileSink>(std::move(*file)));
    // Another output already installed keeps its place; this one is dropped.
    log::install_if_none(std::move(destination));
    return ServiceLogTarget::File;
}

void setup_system_event_log() {
    log::install_if_none(std::make_shared<SystemEventDestination>());
}

}  // namespace kavlion::service
