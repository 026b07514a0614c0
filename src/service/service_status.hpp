#pragma once

#include <cstdint>

#include "core/error_chain.hpp"
#include "platform/service_dispatcher.hpp"

namespace kavlion::service {

// Where the service's status reports go: the service manager through the status handle, or a
// recorder in tests. Fails with the system's error.
class StatusReporter {
  public:
    virtual ~StatusReporter() = default;
    virtual core::Result<void> set_status(const platform::ServiceStatusRecord& status) = 0;
};

// The reporter of a running service: SetServiceStatus with the handle of the registration.
class HandleStatusReporter final : public StatusReporter {
  public:
    explicit HandleStatusReporter(platform::ServiceStatusHandle handle) : handle_(handle) {}
    core::Result<void> set_status(const platform::ServiceStatusRecord& status) override {
        return platform::set_service_status(handle_, status);
    }

  private:
    platform::ServiceStatusHandle handle_;
};

// Hands one report over; a failure gets the context "报告 Windows 服务状态失败".
core::Result<void> send_service_status(StatusReporter& reporter,
                                       const platform::ServiceStatusRecord& status);

// A report that accepts no control: the exit code is service-specific when the flag is set
// (then 1066 stands in the Win32 field), else a Win32 code; the wait hint is given in seconds.
core::Result<void> report_service_status(StatusReporter& reporter, std::uint32_t state,
                                         bool service_specific, std::uint32_t code,
                                         std::uint32_t check_point,
                                         std::uint64_t wait_hint_seconds);

}  // namespace kavlion::service
