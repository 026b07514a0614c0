/*
 * Runs a forwarding manager on its own four-thread runtime. The test thread sends it commands
 * through an unbounded channel and polls the RuntimeMap it publishes through a latest-value
 * channel. The public constructor makes both channel pairs, and the private one keeps the command
 * sender and the map receiver and hands the other ends to spawn_manager. Waits are bounded polls
 * that record a gtest failure and go on, rather than hang. Small loopback TCP helpers for port and
 * connection tests follow.
 */
#include "support/manager_harness.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "platform/named_mutex.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/unbounded_channel.hpp"

namespace kavlion::test {

using forwarder::ManagerCommand;
using forwarder::RuleRuntime;
using forwarder::RuleState;
using forwarder::RuntimeMap;

ManagerHarness::ManagerHarness(std::string lock_name)
    : ManagerHarness(std::move(lock_name), runtime::UnboundedChannel<ManagerCommand>::create(),
                     runtime::LatestChannel<RuntimeMap>::create(RuntimeMap{})) {}

// Members start in declaration order: rt_ and lock_name_ come before task_. So spawn_manager gets
// a runtime that already exists and the moved-in lock_name_, not the emptied parameter.
ManagerHarness::ManagerHarness(
    std::string lock_name, std::pair<forwarder::CommandSender, forwarder::CommandReceiver> commands,
    std::pair<forwarder::RuntimeSender, forwarder::RuntimeReceiver> published)
    : lock_name_(std::move(lock_name)),
      commands_(std::move(commands.first)),
      published_(std::move(published.second)),
      task_(forwarder::spawn_manager(rt_, std::move(commands.second), std::move(published.first),
                                     lock_name_)) {}

ManagerHarness::~ManagerHarness() {
    // The sender is absent if a test has reset it through sender(). The harness's sender is then
    // dropped before the wait.
    if (commands_) commands_->send(ManagerCommand::Shutdown{});
    commands_.reset();
    // A manager that never ends fails the test here after 30 s, and the runtime is still shut
    // down.
    EXPECT_TRUE(task_.wait_for(30s)) << "the manager did not end";
    rt_.shutdown();
}

void ManagerHarness::send(ManagerCommand command) {
    // A fatal assertion in a void function returns early, so nothing is sent without a sender.
    ASSERT_TRUE(commands_);
    auto sent = forwarder::send_command(*commands_, std::move(command));
    EXPECT_TRUE(sent) << sent.error().full();
}

RuntimeMap ManagerHarness::wait_map(const std::function<bool(const RuntimeMap&)>& done,
                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // borrow gives the latest published map. Copies are returned so that the caller keeps a
        // stable snapshot.
        auto current = published_.borrow();
        if (done(*current)) return *current;
        if (std::chrono::steady_clock::now() >= deadline) {
            // A non-fatal failure: the test goes on with the last map seen.
            ADD_FAILURE() << "the published map never reached the awaited state";
            return *current;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<RuleRuntime> ManagerHarness::wait_entry(
    const model::RuleId& id, const std::function<bool(const RuleRuntime&)>& done,
    std::chrono::milliseconds timeout) const {
    auto map = wait_map(
        [&](const RuntimeMap& m) {
            auto it = m.find(id);
            return it != m.end() && done(it->second);
        },
        timeout);
    // The lookup is repeated on the returned map, which lacks the entry only when the wait timed
    // out.
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

RuntimeMap ManagerHarness::barrier() {
    // A freshly generated id cannot match any rule a test made, so its entry appears only because
    // of this Stop.
    const auto marker = model::RuleId::generate().value();
    send(ManagerCommand::Stop{marker});
    return wait_map([&](const RuntimeMap& m) { return m.contains(marker); });
}

bool ManagerHarness::stop_all() {
    auto [reply, replied] = runtime::Oneshot<runtime::Unit>::create();
    send(ManagerCommand::StopAll{std::move(reply)});
    // The 15 s receive is run to its end from the test thread with block_on. An empty result means
    // no reply arrived.
    auto wait = replied.receive_for(15s);
    return rt_.block_on(std::move(wait)).has_value();
}

bool ManagerHarness::lock_taken() const {
    // already_exists is true when some other holder had created the name. A failed acquire counts
    // as not taken and fails the expectation.
    auto outcome = platform::acquire_named_mutex(lock_name_);
    EXPECT_TRUE(outcome) << outcome.error().full();
    return outcome && outcome->already_exists();  // an acquired one is closed again here
}

bool is_running(const RuleRuntime& entry) {
    return entry.state.is<RuleState::Running>();
}
bool is_stopped(const RuleRuntime& entry) {
    return entry.state.is<RuleState::Stopped>();
}
bool is_failed(const RuleRuntime& entry) {
    return entry.state.is<RuleState::Failed>();
}

model::Rule tcp_rule(std::uint16_t port) {
    model::Rule rule;
    rule.id = model::RuleId::generate().value();
    rule.name = "test";
    rule.protocol = model::Protocol::Tcp;
    rule.listen = {{127, 0, 0, 1}, port};
    rule.target = "127.0.0.1:1";
    return rule;
}

// Each step runs only if the one before succeeded. The acceptor closes on return, so the port is
// free again and the answer may be stale.
bool tcp_port_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

HeldTcpPort::HeldTcpPort() : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose, and the chosen port is read back after the bind. The throwing
    // overloads make any failure throw from the constructor.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

TcpClient::TcpClient(std::uint16_t port) : socket_(io_) {
    std::error_code ec;
    // A failed connect is recorded in connected_ instead of thrown.
    socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
    connected_ = !ec;
}

}  // namespace kavlion::test
