/*
 * Builds status records and sends them to the service manager through a StatusReporter, adding
 * context to any failure so the caller gets one error chain.
 */
#include "service/service_status.hpp"

#include <algorithm>
#include <limits>

namespace kavlion::service {

core::Result<void> send_service_status(StatusReporter& reporter,
                                       const platform::ServiceStatusRecord& status) {
    auto sent = reporter.set_status(status);
    if (!sent) return std::unexpected(std::move(sent.error()).context("报告 Windows 服务状态失败"));
    return {};
}

core::Result<void> report_service_status(StatusReporter& reporter, std::uint32_t state,
                                         bool service_specific, std::uint32_t code,
                                         std::uint32_t check_point,
                                         std::uint64_t wait_hint_seconds) {
    constexpr std::uint64_t max_ms = std::numeric_limits<std::uint32_t>::max();
    platform::ServiceStatusRecord status;
    status.current_state = state;
    status.controls_accepted = 0;
    status.win32_exit_code = service_specific ? platform::WIN32_SERVICE_SPECIFIC_ERROR : code;
    status.service_specific_exit_code = service_specific ? code : 0;
    status.check_point = check_point;
    // Seconds become milliseconds, capped to fit 32 bits: the seconds are clamped to 4294967
    // first, so 10 gives 10000 and any larger value gives 4294967000.
    status.wait_hint =
        static_cast<std::uint32_t>(std::min(wait_hint_seconds, max_ms / 1000) * 1000);
    return send_service_status(reporter, status);
}

}  // namespace kavlion::service
