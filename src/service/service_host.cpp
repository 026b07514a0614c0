#include "service/service_host.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "log/log.hpp"
#include "model/config_dirs.hpp"
#include "model/rule_id.hpp"
#include "model/rules_file.hpp"
#include "model/service_name.hpp"
#include "model/validate_rule.hpp"
#include "runtime/runtime.hpp"
#include "service/service_folder.hpp"
#include "service/service_log.hpp"
#include "service/service_run.hpp"

namespace kavlion::service {

namespace {

// The STOP_PENDING report's wait hint, and that of the first START_PENDING report.
constexpr std::uint64_t STOP_WAIT_HINT_SECONDS = 10;
constexpr std::uint64_t START_WAIT_HINT_SECONDS = 30;
// Exit codes of the service itself, reported as service-specific codes.
constexpr std::uint32_t EXIT_START_FAILED = 1;
constexpr std::uint32_t EXIT_STOP_FAILED = 2;
// How long the main thread lets service_main finish after the dispatcher returned: the
// dispatcher returns on the Stopped report, and the lines written after it must not be lost
// to the process's end.
constexpr std::chrono::seconds SERVICE_MAIN_FINISH_TIMEOUT{10};

struct FinishFlag {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool finished = false;
};
// Never destroyed: a service_main that outlives the wait for it still sets it while the
// process's exit destroys its statics.
FinishFlag& service_main_finish = *new FinishFlag;

class DispatcherRegistrar final : public ControlRegistrar {
  public:
    core::Result<StatusReporter*> register_control_handler(platform::ServiceControlHandler handler,
                                                           void* context) override {
        auto handle =
            platform::register_service_ctrl_handler(model::SERVICE_NAME, handler, context);
        if (!handle) return std::unexpected(std::move(handle.error()));
        reporter_.emplace(*handle);
        return &*reporter_;
    }

  private:
    std::optional<HandleStatusReporter> reporter_;
};

struct PreparedStart {
    std::vector<model::Rule> rules;
    std::unique_ptr<runtime::Runtime> runtime;
};

// The service's rules, each file checked through the handle it is read from: one that others
// may change, or that is no regular file of its own, is refused as a refused folder is.
core::Result<std::vector<model::Rule>> load_service_rules(const std::filesystem::path& folder) {
    std::optional<core::ErrorChain> refused;
    auto rules = model::load_rules(folder, [&refused](const std::filesystem::path& path) {
        auto found = platform::FileTrust::Trusted;
        auto read = platform::read_trusted_file(path, platform::OwnAccount::Trusted, found);
        if (found != platform::FileTrust::Trusted && !refused) {
            refused = file_refusal(path, found);
        }
        return read;
    });
    if (refused) return std::unexpected(std::move(*refused));
    if (!rules) {
        return std::unexpected(std::move(rules.error()).context("读取 Windows 服务规则失败"));
    }
    return rules;
}

// Steps that need no engine yet: the folder, the rules, their check, the runtime.
core::Result<PreparedStart> prepare_start(const ServiceHostOptions& options) {
    if (options.refused) return std::unexpected(*options.refused);
    // A folder that others may change could hand the service rules, or links, of theirs.
    if (auto checked = check_service_folder(options.folder); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto rules = load_service_rules(options.folder);
    if (!rules) return std::unexpected(std::move(rules.error()));
    for (const auto& rule : *rules) {
        if (!rule.enabled) continue;
        if (auto message = model::validate_rule(rule)) {
            return core::fail(
                fmt::format("规则“{}”({})校验失败: {}", rule.name, rule.id.to_string(), *message));
        }
    }
    auto rt = runtime::Runtime::create(options.workers, runtime::Runtime::MAX_BLOCKING_THREADS);
    if (!rt) return std::unexpected(std::move(rt.error()).context("创建异步运行时失败"));
    return PreparedStart{std::move(*rules), std::move(*rt)};
}

// A failed start's Stopped report; its own failure is only logged.
void report_start_failure(StatusReporter& status) {
    auto reported =
        report_service_status(status, platform::STATE_STOPPED, true, EXIT_START_FAILED, 0, 0);
    if (!reported) {
        log::error(LOG_TARGET, "报告服务启动失败状态时出错: {}", reported.error().short_text());
    }
}

// Everything the service holds while it runs, given up in the order the stop requires.
struct Held {
    std::optional<runtime::Oneshot<runtime::Unit>::Receiver> stop_receiver;
    std::unique_ptr<runtime::Runtime> runtime;
    std::optional<ServiceEngine> engine;

    // Drops the task handle (the task is not aborted) and the command sender, which closes the
    // command channel and so ends the manager; then the runtime, with whatever still runs.
    void give_up_engine() {
        engine.reset();
        if (runtime) runtime->shutdown();
    }
};

// The error exit: release what is still held, then the one line of the failure.
void fail_service(Held& held, const core::ErrorChain& error) {
    held.give_up_engine();
    held.runtime.reset();
    held.stop_receiver.reset();
    log::error(LOG_TARGET, "service error: {}", error.short_text());
}

}  // namespace

void StopSignal::fire() {
    // No poisoned state to honour: nothing can throw while the lock is held.
    std::lock_guard lock(mutex);
    if (!sender) return;
    auto taken = std::move(*sender);
    sender.reset();
    // Whether the receiver still waits is no concern of the handler.
    taken.send(runtime::Unit{});
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    switch (control) {
        case platform::CONTROL_STOP:
        case platform::CONTROL_SHUTDOWN:
            static_cast<StopSignal*>(context)->fire();
            return platform::WIN32_NO_ERROR;
        case platform::CONTROL_INTERROGATE:
            // The service manager keeps the last reported status.
            return platform::WIN32_NO_ERROR;
        default:
            return platform::WIN32_CALL_NOT_IMPLEMENTED;
    }
}

void run_service(ControlRegistrar& registrar, StopSignal& signal,
                 const ServiceHostOptions& options) {
    Held held;
    {
        auto channel = runtime::Oneshot<runtime::Unit>::create();
        std::lock_guard lock(signal.mutex);
        signal.sender.emplace(std::move(channel.first));
        held.stop_receiver.emplace(std::move(channel.second));
    }

    auto registered = registrar.register_control_handler(&service_control_handler, &signal);
    if (!registered) {
        {
            std::lock_guard lock(signal.mutex);
            signal.sender.reset();
        }
        return fail_service(held, std::move(registered.error()).context("IO error in winapi call"));
    }
    StatusReporter& status = **registered;

    if (auto r = report_service_status(status, platform::STATE_START_PENDING, false, 0, 1,
                                       START_WAIT_HINT_SECONDS);
        !r) {
        return fail_service(held, r.error());
    }

    auto prepared = prepare_start(options);
    if (!prepared) {
        report_start_failure(status);
        return fail_service(held, prepared.error());
    }
    held.runtime = std::move(prepared->runtime);

    auto started =
        block_on_service_start(*held.runtime, std::move(prepared->rules), status, options.engine);
    if (!started) {
        report_start_failure(status);
        return fail_service(held, started.error());
    }
    held.engine.emplace(std::move(*started));

    platform::ServiceStatusRecord running;
    running.current_state = platform::STATE_RUNNING;
    running.controls_accepted = platform::ACCEPT_STOP | platform::ACCEPT_SHUTDOWN;
    if (auto r = send_service_status(status, running); !r) return fail_service(held, r.error());

    // Whether the value came or the sender went away, the service stops.
    run_on_this_thread(held.stop_receiver->receive());

    log::info(LOG_TARGET, "service stopping");

    if (auto r = report_service_status(status, platform::STATE_STOP_PENDING, false, 0, 1,
                                       STOP_WAIT_HINT_SECONDS);
        !r) {
        return fail_service(held, r.error());
    }

    auto stopped = run_on_this_thread(stop_forwarder_manager(
        held.engine->commands, held.engine->manager, options.engine.manager_exit_timeout));

    auto final_report =
        stopped
            ? report_service_status(status, platform::STATE_STOPPED, false, 0, 0, 0)
            : report_service_status(status, platform::STATE_STOPPED, true, EXIT_STOP_FAILED, 0, 0);
    held.give_up_engine();
    if (!final_report) return fail_service(held, final_report.error());
    if (!stopped) return fail_service(held, stopped.error());
    held.runtime.reset();
    held.stop_receiver.reset();
}

void service_main(std::uint32_t argc, char16_t** argv) {
    {
        std::lock_guard lock(service_main_finish.mutex);
        service_main_finish.started = true;
    }
    // The start arguments are read and not used.
    std::vector<std::string> arguments;
    for (std::uint32_t i = 0; i < argc; ++i) {
        arguments.push_back(core::utf16_to_utf8(argv[i]).value_or(std::string()));
    }
    ServiceHostOptions options{model::service_config_dir(), 0, {}, {}};
    // No log goes into a folder the service refuses, nor into a log file it refuses: its lines,
    // the refusal's among them, go to the system's own log, and the start reports the refusal.
    if (auto log = setup_service_log(options.folder); !log) options.refused = log.error();

    // The handler's context must outlive every call of the handler, and the dispatcher may
    // call it until the process ends (after failures that report no Stopped state), also
    // while the process's exit destroys its statics: it is never destroyed.
    static StopSignal& signal = *new StopSignal;
    DispatcherRegistrar registrar;
    run_service(registrar, signal, options);

    {
        std::lock_guard lock(service_main_finish.mutex);
        service_main_finish.finished = true;
    }
    service_main_finish.cv.notify_all();
}

core::Result<void> run_service_dispatcher() {
    auto exit_status = platform::start_service_ctrl_dispatcher(model::SERVICE_NAME, &service_main);
    if (!exit_status) {
        return std::unexpected(std::move(exit_status.error())
                                   .context("IO error in winapi call")
                                   .context("starting the service dispatcher failed"));
    }
    {
        std::unique_lock lock(service_main_finish.mutex);
        if (service_main_finish.started) {
            service_main_finish.cv.wait_for(lock, SERVICE_MAIN_FINISH_TIMEOUT,
                                            [] { return service_main_finish.finished; });
        }
    }
    if (*exit_status != 0) {
        // Linux: the service's exit code is the process's exit status.
        std::fflush(nullptr);
        std::exit(*exit_status);
    }
    return {};
}

}  // namespace kavlion::service
