#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/error_chain.hpp"
#include "platform/service_dispatcher.hpp"
#include "runtime/oneshot.hpp"
#include "service/service_engine.hpp"
#include "service/service_status.hpp"

// The service's run between its log set-up and its end, with the service manager's side as
// parameters (kept apart from service_host.hpp, which stays free of the engine's headers).

namespace kavlion::service {

// The service's one-shot stop signal, as the control handler's context holds it: the sending
// end, taken out when it fires, so that it fires at most once.
struct StopSignal {
    std::mutex mutex;
    std::optional<runtime::Oneshot<runtime::Unit>::Sender> sender;

    void fire();
};

// Stop and Shutdown fire the stop signal (the context), Interrogate changes nothing; all three
// are answered 0. Every other control is answered 120.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      void* event_data, void* context);

// Registers the control handler with the service manager; the dispatcher in the service, a
// stand-in in tests.
class ControlRegistrar {
  public:
    virtual ~ControlRegistrar() = default;
    // The reporter for every later status report, or the system's error.
    virtual core::Result<StatusReporter*> register_control_handler(
        platform::ServiceControlHandler handler, void* context) = 0;
};

struct ServiceHostOptions {
    std::filesystem::path folder;  // the service folder, with its rules.json
    std::size_t workers = 0;       // 0: the runtime's default
    ServiceEngineOptions engine;
    // What the log set-up refused (the folder, or the log file): the start fails with it.
    std::optional<core::ErrorChain> refused;
};

// The service after its log set-up: registers the handler with `signal` as its context,
// reports, loads and checks the rules, runs the engine until the signal fires, stops it and
// reports Stopped. Every failure ends in the one "service error: ..." log line.
void run_service(ControlRegistrar& registrar, StopSignal& signal,
                 const ServiceHostOptions& options);

}  // namespace kavlion::service
