// The forwarder under test: loads the rules file of the folder it is given, starts
// every enabled rule through a forwarding manager as the program does, prints
// "ready" once all of them run, and forwards until its standard input closes.
// Other load generators can drive it the same way.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "forwarder/manager.hpp"
#include "model/rules_file.hpp"
#include "runtime/runtime.hpp"

using namespace kavlion;
using namespace std::chrono_literals;

namespace {

// Waits until every started rule is published as running; false when one failed.
asio::awaitable<bool> all_running(forwarder::RuntimeReceiver rx, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto map = rx.borrow();
        std::size_t running = 0;
        for (const auto& [id, entry] : *map) {
            if (const auto* failed = std::get_if<forwarder::RuleState::Failed>(&entry.state.value)) {
                std::fprintf(stderr, "rule %s failed: %s\n", id.to_string().c_str(),
                             failed->error.c_str());
                co_return false;
            }
            if (entry.state.is<forwarder::RuleState::Running>()) ++running;
        }
        if (running == expected) co_return true;
        const bool more = co_await rx.changed();
        if (!more) co_return false;
    }
    co_return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavlion_bench_forwarder RULES_FOLDER\n");
        return 2;
    }
    auto rules = model::load_rules(std::filesystem::path(argv[1]));
    if (!rules) {
        std::fprintf(stderr, "%s\n", rules.error().full().c_str());
        return 1;
    }

    // KV_WORKERS=N: N worker threads instead of one per core, for experiments.
    const char* workers = std::getenv("KV_WORKERS");
    runtime::Runtime rt(workers ? static_cast<std::size_t>(std::max(0, std::atoi(workers))) : 0);
    auto [commands, command_rx] = runtime::UnboundedChannel<forwarder::ManagerCommand>::create();
    auto [published, published_rx] = runtime::LatestChannel<forwarder::RuntimeMap>::create({});
    auto manager = forwarder::spawn_manager(rt, std::move(command_rx), std::move(published));

    std::size_t started = 0;
    for (const auto& rule : *rules) {
        if (!rule.enabled) continue;
        (void)forwarder::send_command(commands, forwarder::ManagerCommand::Start{rule});
        ++started;
    }
    if (!rt.block_on(all_running(published_rx, started))) return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    (void)forwarder::send_command(commands, forwarder::ManagerCommand::Shutdown{});
    manager.wait_for(5s);
    return 0;
}
