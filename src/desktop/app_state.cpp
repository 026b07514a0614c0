#include "desktop/app_state.hpp"

#include <utility>

namespace kavlion::desktop {

AppState::AppState(std::vector<model::Rule> rules_list, forwarder::CommandSender sender,
                   forwarder::RuntimeReceiver receiver, runtime::TaskHandle<void> manager_task,
                   std::shared_ptr<runtime::Runtime> program_runtime,
                   std::shared_ptr<log::LogList> log_list, AppOptions app_options)
    : options(std::move(app_options)),
      rules("rules mutex poisoned", std::move(rules_list)),
      command_tx(std::move(sender)),
      stats("stats mutex poisoned", std::move(receiver)),
      manager("manager mutex poisoned", std::move(manager_task)),
      runtime(std::move(program_runtime)),
      logs(std::move(log_list)) {}

AppState::~AppState() {
    // A closed channel means the manager has ended already; the wait below then returns at once.
    (void)send(forwarder::ManagerCommand::Shutdown{});
    auto task = std::exchange(*manager.lock(), std::nullopt);
    if (task) {
        auto wait = wait_manager_exit(std::move(*task), options.manager_exit_timeout);
        runtime->block_on(std::move(wait));
    }
    // Members would go in reverse order; the release order is the declared one. Closing the
    // command channel ends a manager that outlived the wait as Shutdown would, and dropping
    // the runtime (its last reference) drops whatever still runs there, closing its sockets.
    rules.lock()->clear();
    command_tx.reset();
    stats.lock()->reset();
    manager.lock()->reset();
    runtime.reset();
    logs.reset();
}

forwarder::RuntimeMap AppState::runtime_map() {
    auto receiver = stats.lock();
    if (!*receiver) return {};
    return *(*receiver)->borrow();
}

std::vector<model::Rule> AppState::rules_copy() { return *rules.lock(); }

core::Result<void> AppState::send(forwarder::ManagerCommand command) const {
    if (!command_tx) return core::fail("channel closed");
    return forwarder::send_command(*command_tx, std::move(command));
}

asio::awaitable<void> wait_manager_exit(runtime::TaskHandle<void> manager,
                                        std::chrono::milliseconds timeout) {
    co_await manager.join_for(timeout);
}

}  // namespace kavlion::desktop
