// The second process of the engine lock tests. It takes a claim, reports through
// marker files in a control folder, and gives the claim up when told to:
//
//   engine_lock_holder mutex  NAME DIR   holds the named mutex NAME itself
//   engine_lock_holder engine NAME DIR   runs a manager with NAME as its engine
//                                        lock and one running rule
//
// It writes DIR/ready once it holds the claim (DIR/failed with the reason when it
// cannot), lets go when DIR/release appears and then writes DIR/released, and
// ends when DIR/exit appears. It never outlives two minutes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "forwarder/manager.hpp"
#include "model/rule.hpp"
#include "platform/named_mutex.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"

namespace fs = std::filesystem;
using namespace kavlion;
using namespace std::chrono_literals;

namespace {

const auto deadline = std::chrono::steady_clock::now() + 120s;

void write_marker(const fs::path& dir, const std::string& name, const std::string& text = {}) {
    const fs::path part = dir / (name + ".part");
    std::ofstream(part, std::ios::binary) << text;
    fs::rename(part, dir / name);
}

bool wait_until(const std::function<bool()>& done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool wait_marker(const fs::path& dir, const std::string& name) {
    return wait_until([&] { return fs::exists(dir / name); });
}

int hold_mutex(const std::string& name, const fs::path& dir) {
    auto outcome = platform::acquire_named_mutex(name);
    if (!outcome || outcome->already_exists()) {
        write_marker(dir, "failed", outcome ? "already exists" : outcome.error().full());
        return 2;
    }
    auto held = std::move(std::get<platform::NamedMutexOutcome::Acquired>(outcome->value).mutex);
    write_marker(dir, "ready");
    if (!wait_marker(dir, "release")) return 3;
    held.close();
    write_marker(dir, "released");
    return wait_marker(dir, "exit") ? 0 : 3;
}

std::optional<forwarder::RuleState> state_of(const forwarder::RuntimeReceiver& published,
                                             const model::RuleId& id) {
    auto map = published.borrow();
    auto it = map->find(id);
    if (it == map->end()) return std::nullopt;
    return it->second.state;
}

int hold_engine(const std::string& name, const fs::path& dir) {
    runtime::Runtime rt(2);
    auto [commands, command_rx] = runtime::UnboundedChannel<forwarder::ManagerCommand>::create();
    auto [map_tx, published] = runtime::LatestChannel<forwarder::RuntimeMap>::create({});
    auto manager = forwarder::spawn_manager(rt, std::move(command_rx), std::move(map_tx), name);

    model::Rule rule;
    rule.id = model::RuleId::generate().value_or(model::RuleId());
    rule.protocol = model::Protocol::Tcp;
    rule.listen = {{127, 0, 0, 1}, 0};
    rule.target = "127.0.0.1:1";
    const auto id = rule.id;
    commands.send(forwarder::ManagerCommand::Start{rule});

    std::optional<forwarder::RuleState> state;
    wait_until([&] {
        state = state_of(published, id);
        return state && !state->is<forwarder::RuleState::Stopped>();
    });
    int code = 0;
    if (!state || !state->is<forwarder::RuleState::Running>()) {
        write_marker(dir, "failed", state && state->failure() ? *state->failure() : "no state");
        code = 2;
    } else {
        write_marker(dir, "ready");
        code = 3;
        if (wait_marker(dir, "release")) {
            commands.send(forwarder::ManagerCommand::Stop{id});
            if (wait_until([&] {
                    auto now = state_of(published, id);
                    return now && now->is<forwarder::RuleState::Stopped>();
                })) {
                write_marker(dir, "released");
                if (wait_marker(dir, "exit")) code = 0;
            }
        }
    }
    commands.send(forwarder::ManagerCommand::Shutdown{});
    manager.wait_for(10s);
    rt.shutdown();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    const std::string mode = argv[1];
    if (mode == "mutex") return hold_mutex(argv[2], argv[3]);
    if (mode == "engine") return hold_engine(argv[2], argv[3]);
    return 64;
}
