#pragma once

// Stand-ins for what the service host meets outside the process: a status recorder, a
// registrar of the control handler and scripted forwarding managers (the rules they get come
// from loopback_support.hpp).

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "forwarder/manager.hpp"
#include "loopback_support.hpp"
#include "model/rule.hpp"
#include "platform/named_mutex.hpp"
#include "service/service_engine.hpp"
#include "service/service_run.hpp"
#include "service/service_status.hpp"

namespace kavlion::test {

using namespace std::chrono_literals;
using platform::ServiceStatusRecord;

// Records every report it accepts; refuses those of the listed states.
class RecordingReporter final : public service::StatusReporter {
  public:
    std::set<std::uint32_t> refused_states;

    core::Result<void> set_status(const ServiceStatusRecord& status) override {
        std::lock_guard lock(mutex_);
        if (refused_states.contains(status.current_state))
            return core::fail("拒绝访问 (os error 5)");
        reports_.push_back(status);
        cv_.notify_all();
        return {};
    }
    std::vector<ServiceStatusRecord> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Waits for a report of this state; false after the time limit.
    bool wait_for_state(std::uint32_t state, std::chrono::milliseconds limit = 20s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            return std::any_of(reports_.begin(), reports_.end(),
                               [&](const auto& r) { return r.current_state == state; });
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<ServiceStatusRecord> reports_;
};

class FakeRegistrar final : public service::ControlRegistrar {
  public:
    RecordingReporter reporter;
    bool refuse = false;

    core::Result<service::StatusReporter*> register_control_handler(
        platform::ServiceControlHandler handler, void* context) override {
        if (refuse) return core::fail("拒绝访问 (os error 5)");
        handler_ = handler;
        context_ = context;
        return &reporter;
    }
    // Sends a control as the service manager would, on the calling thread.
    std::uint32_t control(std::uint32_t code) { return handler_(code, 0, nullptr, context_); }

  private:
    platform::ServiceControlHandler handler_ = nullptr;
    void* context_ = nullptr;
};

inline ServiceStatusRecord status_of(std::uint32_t state, std::uint32_t accepted,
                                     std::uint32_t win32, std::uint32_t specific,
                                     std::uint32_t check_point, std::uint32_t wait_hint) {
    return {platform::OWN_PROCESS_SERVICE_TYPE,
            state,
            accepted,
            win32,
            specific,
            check_point,
            wait_hint};
}

// What a scripted manager does: once it has received `starts` Start commands it publishes
// `map` (when given) and, when `end_after_starts`, ends; Shutdown ends it unless
// `ignore_shutdown`, which makes it wait until aborted.
struct ManagerScript {
    std::size_t starts = 0;
    std::optional<forwarder::RuntimeMap> map;
    bool end_after_starts = false;
    bool ignore_shutdown = false;
    bool throw_on_shutdown = false;
};

inline asio::awaitable<void> scripted_manager(forwarder::CommandReceiver commands,
                                              forwarder::RuntimeSender published,
                                              ManagerScript script) {
    std::size_t starts = 0;
    while (true) {
        auto command = co_await commands.receive();
        if (!command) co_return;
        if (std::holds_alternative<forwarder::ManagerCommand::Start>(command->value)) {
            if (++starts != script.starts) continue;
            if (script.map) published.send(*script.map);
            if (script.end_after_starts) co_return;
        } else if (std::holds_alternative<forwarder::ManagerCommand::Shutdown>(command->value)) {
            if (script.throw_on_shutdown) throw std::runtime_error("manager broke");
            if (!script.ignore_shutdown) co_return;
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::use_awaitable);
        }
    }
}

inline service::ManagerSpawner scripted(ManagerScript script) {
    return [script](runtime::Runtime& rt, forwarder::CommandReceiver commands,
                    forwarder::RuntimeSender published) {
        return rt.spawn(scripted_manager(std::move(commands), std::move(published), script));
    };
}

// The real manager, under an engine-lock name of the test's own.
inline service::ManagerSpawner real_manager(std::string lock_name) {
    return [lock_name](runtime::Runtime& rt, forwarder::CommandReceiver commands,
                       forwarder::RuntimeSender published) {
        return forwarder::spawn_manager(rt, std::move(commands), std::move(published), lock_name);
    };
}

inline std::string unique_lock_name() {
    static int n = 0;
    return "Global\\Kavlion.ServiceHostTest." + std::to_string(std::random_device{}()) + "." +
           std::to_string(++n);
}

inline bool name_free(const std::string& name) {
    auto outcome = platform::acquire_named_mutex(name);
    return outcome && !outcome->already_exists();
}

}  // namespace kavlion::test
