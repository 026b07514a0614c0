/*
 * Runs the desktop role. It holds a single-instance mutex, loads the rules, starts the program and
 * shell runtimes, and spawns the forwarder manager. The manager is wired to a command channel and
 * to a latest-value channel that carries runtime maps. All of these go into one shared AppState,
 * which the window shell then runs together with the tray setup, the invoke handler and the window
 * event handler. The application context is built last, on a thread with a large stack. The mutex
 * stays held until the shell returns.
 */
#include "app/desktop_role.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "context/app_context.hpp"
#include "desktop/app_state.hpp"
#include "desktop/autostart.hpp"
#include "desktop/invoke.hpp"
#include "desktop/service_status.hpp"
#include "desktop/shell_runtime.hpp"
#include "desktop/tray.hpp"
#include "forwarder/manager.hpp"
#include "forwarder/manager_command.hpp"
#include "forwarder/runtime_map.hpp"
#include "log/memory_log.hpp"
#include "model/config_dirs.hpp"
#include "model/rules_file.hpp"
#include "platform/named_mutex.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"
#include "webshell/message_box.hpp"
#include "webshell/shell_config.hpp"
#include "webshell/window_shell.hpp"

namespace kavlion::app {
namespace {

// 8 MiB for the one thread that runs generate_app_context.
constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Flushes every C stream first because std::_Exit runs no atexit handlers and need not flush
// stdio, then ends the process with 101 without unwinding.
[[noreturn]] void context_failed(const char* why) {
    std::fprintf(stderr, "构建应用上下文失败: %s\n", why);
    std::fflush(nullptr);
    std::_Exit(101);
}

// The hand-off between the two threads: build_context sets either the context or the error text,
// and pthread_join orders those writes before the caller reads them.
struct ContextJob {
    std::optional<context::AppContext> context;
    std::string error;
};

// A std::exception thrown while building is turned into the error text instead of leaving the
// thread.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = context::generate_app_context(context::embedded_assets());
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack while this thread waits.
context::AppContext generate_context_on_thread() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_t thread;
    // Any failure here, during attribute setup or thread creation, ends the process through
    // context_failed.
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE) != 0 ||
        pthread_create(&thread, &attributes, build_context, &job) != 0) {
        context_failed("无法启动线程");
    }
    // The attributes are needed only by pthread_create, so they can be destroyed while the thread
    // still runs.
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    // No context after the join ends the process with the caught message.
    if (!job.context) context_failed(job.error.c_str());
    return std::move(*job.context);
}

}  // namespace

// If the shell runtime cannot be made, the program runtime already created is destroyed on return.
// The program runtime is returned as a shared_ptr so that AppState can take it.
core::Result<std::shared_ptr<runtime::Runtime>> start_runtimes(
    const runtime::Runtime::ThreadStart& start) {
    auto program = runtime::Runtime::create(0, runtime::Runtime::MAX_BLOCKING_THREADS, start);
    if (!program) return std::unexpected(std::move(program.error()).context("创建异步运行时失败"));
    auto shell = desktop::make_shell_runtime(start);
    if (!shell) return std::unexpected(std::move(shell.error()).context("创建异步运行时失败"));
    desktop::keep_shell_runtime(std::move(*shell));
    return std::shared_ptr<runtime::Runtime>(std::move(*program));
}

core::Result<void> run_desktop() {
    auto instance = platform::acquire_named_mutex(SINGLE_INSTANCE_MUTEX);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // A second instance gets the message box and then returns success, so it exits with code 0.
    if (instance->already_exists()) {
        // The running instance is left alone: no message to it, no raising of its window.
        webshell::show_error_box(SECOND_INSTANCE_CAPTION, SECOND_INSTANCE_TEXT);
        return {};
    }
    // Kept in a local so the mutex stays held for the whole shell run.
    platform::NamedMutex single_instance =
        std::move(std::get<platform::NamedMutexOutcome::Acquired>(instance->value).mutex);

    // Rules are loaded before any runtime exists, so a bad rules file returns before any thread
    // has started.
    auto rules = model::load_rules(model::gui_config_dir());
    if (!rules) return std::unexpected(std::move(rules.error()).context("加载规则失败"));

    auto runtimes = start_runtimes();
    if (!runtimes) return std::unexpected(std::move(runtimes.error()));
    std::shared_ptr<runtime::Runtime> rt = std::move(*runtimes);

    // Commands queue without bound. The runtime-map channel keeps only the newest value and starts
    // with an empty map, so a reader has a value before the manager publishes one.
    auto [command_tx, command_rx] = runtime::UnboundedChannel<forwarder::ManagerCommand>::create();
    auto [runtime_tx, runtime_rx] =
        runtime::LatestChannel<forwarder::RuntimeMap>::create(forwarder::RuntimeMap{});
    runtime::TaskHandle<void> manager =
        forwarder::spawn_manager(*rt, std::move(command_rx), std::move(runtime_tx));

    // The service status is queried once and decides which enabled rules start now.
    const desktop::ServiceStatusText service_status = desktop::query_service_status();
    std::shared_ptr<log::LogList> logs = log::install_desktop_log();

    // AppState takes the command sender, the runtime receiver, the manager task, the runtime and
    // the log list, so their lifetime follows the state's shared ownership.
    auto state = std::make_shared<desktop::AppState>(*rules, std::move(command_tx),
                                                     std::move(runtime_rx), std::move(manager),
                                                     std::move(rt), std::move(logs));
    // The callback sends a Start command for each rule that start_enabled_rules picks; send's
    // result is ignored.
    desktop::start_enabled_rules(*rules, service_status, [&](const model::Rule& rule) {
        // A closed channel means the manager is gone; the shell shows that through the states.
        (void)state->send(forwarder::ManagerCommand::Start{rule});
    });

    webshell::ShellParts parts;
    // The reference is taken before the shared_ptr moves into parts; the invoke closure relies on
    // parts.state keeping the object alive.
    desktop::AppState& commands_state = *state;
    parts.state = std::move(state);
    parts.setup = desktop::setup_tray;
    parts.invoke = [&commands_state](std::string_view command, const nlohmann::ordered_json& args,
                                     desktop::Responder respond) {
        desktop::handle_invoke(commands_state, command, args, std::move(respond));
    };
    parts.window_event_handlers.push_back(desktop::on_window_event);

    // Built only after the manager is running and just before the shell's loop starts.
    const context::AppContext app_context = generate_context_on_thread();
    core::ErrorChain failure = webshell::run_window_shell(std::move(parts), app_context);
    // run_window_shell only comes back with an error. The mutex is closed before that error is
    // returned.
    single_instance.close();
    return std::unexpected(std::move(failure));
}

}  // namespace kavlion::app
