#pragma once

// A forwarding manager running on a runtime of its own, driven from the test
// thread, with the small socket helpers its tests need.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "forwarder/manager.hpp"
#include "model/rule.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::test {

using namespace std::chrono_literals;

class ManagerHarness {
  public:
    explicit ManagerHarness(std::string lock_name);
    ~ManagerHarness();  // Shutdown, a bounded wait for the task, then the runtime's end
    ManagerHarness(const ManagerHarness&) = delete;
    ManagerHarness& operator=(const ManagerHarness&) = delete;

    // Sends and expects the send to succeed.
    void send(forwarder::ManagerCommand command);

    forwarder::RuntimeMap map() const { return *published_.borrow(); }
    // Polls the published map until `done` holds and returns that map; fails the
    // test (returning the last map) after `timeout`.
    forwarder::RuntimeMap wait_map(const std::function<bool(const forwarder::RuntimeMap&)>& done,
                                   std::chrono::milliseconds timeout = 15s) const;
    // Waits for the rule's entry to satisfy `done`, and returns it.
    std::optional<forwarder::RuleRuntime> wait_entry(
        const model::RuleId& id, const std::function<bool(const forwarder::RuleRuntime&)>& done,
        std::chrono::milliseconds timeout = 15s) const;
    // Returns once the manager has executed everything sent so far: it sends a Stop
    // of a fresh id and waits for its entry, which leaves that entry in the map.
    forwarder::RuntimeMap barrier();
    // StopAll, waiting for the reply; false when none came.
    bool stop_all();

    // Whether some process (this one included) holds the engine lock's name.
    bool lock_taken() const;

    runtime::Runtime& rt() { return rt_; }
    std::optional<forwarder::CommandSender>& sender() { return commands_; }
    forwarder::RuntimeReceiver& published() { return published_; }
    runtime::TaskHandle<void>& task() { return task_; }
    const std::string& lock_name() const { return lock_name_; }

  private:
    ManagerHarness(std::string lock_name,
                   std::pair<forwarder::CommandSender, forwarder::CommandReceiver> commands,
                   std::pair<forwarder::RuntimeSender, forwarder::RuntimeReceiver> published);

    runtime::Runtime rt_{4};
    std::string lock_name_;
    std::optional<forwarder::CommandSender> commands_;
    forwarder::RuntimeReceiver published_;
    runtime::TaskHandle<void> task_;
};

bool is_running(const forwarder::RuleRuntime& entry);
bool is_stopped(const forwarder::RuleRuntime& entry);
bool is_failed(const forwarder::RuleRuntime& entry);

// A TCP rule with a fresh id on 127.0.0.1:`port` (0: a port the system picks),
// forwarding to a port where nothing listens.
model::Rule tcp_rule(std::uint16_t port);

// Whether a listening socket on 127.0.0.1:`port` can be created right now.
bool tcp_port_free(std::uint16_t port);

// Holds a TCP port on 127.0.0.1, listening, until destroyed.
class HeldTcpPort {
  public:
    HeldTcpPort();
    std::uint16_t port() const { return port_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

// A client connection to 127.0.0.1:`port`, kept open until destroyed.
class TcpClient {
  public:
    explicit TcpClient(std::uint16_t port);
    bool connected() const { return connected_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    bool connected_ = false;
};

}  // namespace kavlion::test
