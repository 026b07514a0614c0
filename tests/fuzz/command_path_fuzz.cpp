// The front-end command path over arbitrary calls: a fresh AppState with the real forwarding
// manager for each input, its rules folder a temporary one. Every call must be answered
// exactly once with something the shell can send to the page, and after the calls the rules
// file must hold the state's rule list.
//
// An input is up to MAX_CALLS lines, one call each: the command name, then optionally a
// blank and the JSON argument text (none means {}); a line whose text is no JSON is skipped,
// as the shell never hands such a call on. A line "#status TEXT" sets what the service
// status query answers from then on ("Stopped" at first).
//
// Nothing leaves the machine or runs elevated: the elevated run is a stand-in that answers
// exit code 0, listen addresses are moved to 127.0.0.1 on a few fixed ports, and a target
// that names a host gets 127.0.0.1 in its place, so nothing is resolved. Targets written as
// address literals stay as they are: nothing here connects to a rule or sends it a datagram,
// so no rule ever reaches its target.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/text.hpp"
#include "desktop/app_state.hpp"
#include "desktop/invoke.hpp"
#include "forwarder/manager.hpp"
#include "forwarder/net_text.hpp"
#include "log/memory_log.hpp"
#include "model/rules_file.hpp"
#include "model/socket_address.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/unbounded_channel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace kavlion;

constexpr std::size_t MAX_CALLS = 8;
// Far more than any command takes here; a call still unanswered then counts as a hang.
constexpr auto ANSWER_LIMIT = 8s;
// Listen ports, below the range the system hands out for ephemeral ports, so that tests
// running beside the fuzzer never see them taken. Few, so rules often share one.
constexpr std::uint16_t LISTEN_BASE = 29100;
constexpr std::uint16_t LISTEN_PORTS = 16;

struct Shared {
    std::mutex mutex;
    std::string status = "Stopped";
};

struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::string text;
};

fs::path& folder() {
    static fs::path path;
    return path;
}

std::shared_ptr<log::LogList>& logs() {
    static std::shared_ptr<log::LogList> list;
    return list;
}

void check(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "command path fault: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void keep_listen_local(Json& listen) {
    const auto address = model::parse_socket_address_v4(core::trim_unicode(listen.get<std::string>()));
    if (!address) return;  // refused by save_rule as it stands
    const int port = address->port == 0 ? 0 : LISTEN_BASE + address->port % LISTEN_PORTS;
    listen = fmt::format("127.0.0.1:{}", port);
}

void keep_target_unresolved(Json& target) {
    const std::string text = target.get<std::string>();
    const std::string_view trimmed = core::trim_unicode(text);
    if (forwarder::parse_target_literal(trimmed)) return;
    const auto colon = trimmed.rfind(':');
    // Without a host or a colon the rule is refused before anything resolves it.
    if (colon == std::string_view::npos || core::trim_unicode(trimmed.substr(0, colon)).empty()) {
        return;
    }
    target = "127.0.0.1" + std::string(trimmed.substr(colon));
}

// The addresses of a save_rule input, in its object or its array form.
void keep_local(std::string_view command, Json& args) {
    if (command != "save_rule" || !args.is_object()) return;
    const auto it = args.find("input");
    if (it == args.end()) return;
    Json& input = *it;
    Json* listen = nullptr;
    Json* target = nullptr;
    if (input.is_object()) {
        if (auto l = input.find("listen"); l != input.end()) listen = &*l;
        if (auto t = input.find("target"); t != input.end()) target = &*t;
    } else if (input.is_array()) {
        if (input.size() > 3) listen = &input[3];
        if (input.size() > 4) target = &input[4];
    }
    if (listen && listen->is_string()) keep_listen_local(*listen);
    if (target && target->is_string()) keep_target_unresolved(*target);
}

std::unique_ptr<desktop::AppState> make_state(std::shared_ptr<Shared> shared) {
    auto rt = std::make_shared<runtime::Runtime>(2);
    auto [command_tx, command_rx] = runtime::UnboundedChannel<forwarder::ManagerCommand>::create();
    auto [map_tx, map_rx] = runtime::LatestChannel<forwarder::RuntimeMap>::create({});
    auto manager = forwarder::spawn_manager(*rt, std::move(command_rx), std::move(map_tx),
                                            fmt::format("Kavlion.Fuzz.Engine.{}", getpid()));
    desktop::AppOptions options;
    options.service_status = [shared] {
        std::lock_guard lock(shared->mutex);
        return shared->status;
    };
    options.rules_dir = [] { return folder(); };
    options.manager_exit_timeout = 3s;
    options.stop_all_timeout = 3s;
    options.service_actions.run_elevated = [](std::string_view) {
        return core::Result<std::uint32_t>(0);
    };
    options.service_actions.limits = {10ms, 10ms, 2ms};
    return std::make_unique<desktop::AppState>(std::vector<model::Rule>{}, std::move(command_tx),
                                               std::move(map_rx), std::move(manager),
                                               std::move(rt), logs(), std::move(options));
}

void call(desktop::AppState& state, std::string_view command, const Json& args) {
    auto pending = std::make_shared<Pending>();
    desktop::handle_invoke(state, command, args, [pending](desktop::InvokeAnswer answer) {
        // What the shell does with every answer on its way to the page.
        Json out = Json::object();
        if (answer) {
            out["ok"] = std::move(*answer);
        } else {
            out["error"] = std::move(answer.error());
        }
        std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
        {
            std::lock_guard lock(pending->mutex);
            ++pending->calls;
            pending->text = std::move(text);
        }
        pending->done.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    check(pending->done.wait_for(lock, ANSWER_LIMIT, [&] { return pending->calls > 0; }),
          "a call was not answered");
    check(pending->calls == 1, "a call was answered twice");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder() = fs::temp_directory_path() / fmt::format("kavlion-fuzz-commands-{}", getpid());
    fs::create_directories(folder());
    logs() = log::install_desktop_log();
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto shared = std::make_shared<Shared>();
    logs()->clear();
    std::error_code ignored;
    fs::remove(folder() / "rules.json", ignored);
    fs::remove(folder() / "rules.json.tmp", ignored);

    auto state = make_state(shared);
    std::size_t start = 0;
    for (std::size_t calls = 0; calls < MAX_CALLS && start < input.size(); ++calls) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("#status ")) {
            std::lock_guard lock(shared->mutex);
            shared->status = std::string(line.substr(8));
            continue;
        }
        const auto blank = line.find(' ');
        const std::string_view command = line.substr(0, blank);
        Json args = Json::object();
        if (blank != std::string_view::npos) {
            args = Json::parse(line.substr(blank + 1), nullptr, false);
            if (args.is_discarded()) continue;
        }
        keep_local(command, args);
        call(*state, command, args);
    }

    // The file and the list change together.
    const auto kept = state->rules_copy();
    const auto loaded = model::load_rules(folder());
    check(loaded.has_value(), "the rules file does not load");
    check(*loaded == kept, "the rules file and the rule list differ");

    // The teardown would wait only so long for the manager and then drop it with the runtime,
    // so a manager that does not end on Shutdown would go unnoticed there.
    check(state->send(forwarder::ManagerCommand::Shutdown{}).has_value(),
          "the manager had gone before Shutdown");
    {
        auto manager = state->manager.lock();
        check(*manager && (*manager)->wait_for(ANSWER_LIMIT),
              "the manager did not end on Shutdown");
    }
    state.reset();
    return 0;
}
