/*
 * Builds an AppState for tests, wired either to the real forwarder manager or to a scripted
 * manager coroutine that records each command and answers StopAll as its Script says. Service
 * status, the rules folder and elevated runs are closures over a mutex-guarded Shared block that
 * the test changes through setters. invoke_later runs a command through handle_invoke and returns
 * a PendingAnswer that the responder fills and that ends when the last copy of the responder is
 * destroyed. seen() sends a marker Stop and waits for it before reading the record, and wait_map
 * polls the runtime map until a predicate holds or 15 seconds pass. Free helpers make loopback
 * rules and probe ports.
 */
#include "support/desktop_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "log/memory_log.hpp"
#include "runtime/latest_channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/unbounded_channel.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kavlion::desktop_test {

namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using forwarder::ManagerCommand;

namespace {

unsigned long process_id() {
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// An engine-lock name of this process and this app alone, so that test processes running side
// by side (and a real instance of the program) never share one.
std::string unique_engine_name() {
    // Post-increment gives 0 to the first app in the process and 1 to the next; the atomic keeps
    // apps built on different threads from taking the same number.
    static std::atomic<int> counter{0};
    return fmt::format("Global\\Kavlion.Test.DesktopEngine.{}.{}", process_id(), counter++);
}

asio::ip::address_v4 loopback() { return asio::ip::address_v4::loopback(); }

}  // namespace

// Counts every responder call but keeps only the latest answer; notifying after the lock is
// released lets a woken waiter take the mutex at once.
void PendingAnswer::put(InvokeAnswer answer) {
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        answer_ = std::move(answer);
    }
    done_.notify_all();
}

// Marks that the responder is gone, whether or not it ever answered; wait_end waits for this.
void PendingAnswer::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    done_.notify_all();
}

// Returns the answer as soon as the first put has run, or nullopt if the timeout passes with no
// call yet.
std::optional<InvokeAnswer> PendingAnswer::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, timeout, [&] { return calls_ > 0; });
    return answer_;
}

// True once end() has run, false if the timeout comes first.
bool PendingAnswer::wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return ended_; });
}

bool PendingAnswer::answered() {
    std::lock_guard lock(mutex_);
    return calls_ > 0;
}

// A count above one shows the responder was called more than once, which answered() alone cannot
// show.
int PendingAnswer::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Shared between the test thread and the closures and coroutine handed to AppState; every field is
// read and written under mutex. failing_queries counts down, and only the scripted manager sets
// scripted_ended.
struct DesktopApp::Shared {
    std::mutex mutex;
    std::string status = "Stopped";
    int failing_queries = 0;
    fs::path rules_dir;
    std::vector<Seen> seen;
    bool scripted_ended = false;
};

namespace {

// Turns a command into a kind, rule id and rule: Stop and Remove carry only an id, StopAll carries
// neither, and any alternative not matched above is recorded as Shutdown.
Seen describe(const ManagerCommand& command) {
    return std::visit(
        [](const auto& c) -> Seen {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ManagerCommand::Start>) return {"Start", c.rule.id, c.rule};
            if constexpr (std::is_same_v<C, ManagerCommand::Restart>) {
                return {"Restart", c.rule.id, c.rule};
            }
            if constexpr (std::is_same_v<C, ManagerCommand::Stop>) return {"Stop", c.id, {}};
            if constexpr (std::is_same_v<C, ManagerCommand::Remove>) return {"Remove", c.id, {}};
            if constexpr (std::is_same_v<C, ManagerCommand::StopAll>) return {"StopAll", {}, {}};
            return {"Shutdown", {}, {}};
        },
        command.value);
}

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple makes a cancelled wait return an error code instead of throwing, so the runtime's
    // shutdown ends the coroutine quietly.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Stands in for the manager: records every command, treats StopAll as the script says.
asio::awaitable<void> scripted_manager(forwarder::CommandReceiver commands,
                                       std::shared_ptr<DesktopApp::Shared> shared, Script script,
                                       std::optional<tcp::acceptor> listener) {
    // Stubborn reads no commands at all, so StopAll is never answered and Shutdown never ends it;
    // holding the listener keeps its port bound until then.
    if (script == Script::Stubborn) {
        // Only the runtime's shutdown ends this, and closes the listener with it.
        const auto kept = std::move(listener);
        co_await wait_forever();
        co_return;
    }
    // Under Hold the StopAll reply senders are kept here, neither answered nor destroyed, until
    // the coroutine ends.
    std::vector<runtime::Oneshot<runtime::Unit>::Sender> held;
    const auto end = [&] {
        std::lock_guard lock(shared->mutex);
        shared->scripted_ended = true;
    };
    while (true) {
        auto next = co_await commands.receive();
        // An empty receive means the command channel has closed, which ends the manager just as a
        // Shutdown does.
        if (!next) {
            end();
            co_return;
        }
        {
            // Recorded before it is acted on, so Shutdown also appears in seen().
            std::lock_guard lock(shared->mutex);
            shared->seen.push_back(describe(*next));
        }
        if (std::holds_alternative<ManagerCommand::Shutdown>(next->value)) {
            end();
            co_return;
        }
        if (auto* stop_all = std::get_if<ManagerCommand::StopAll>(&next->value)) {
            if (script == Script::Obey) stop_all->reply.send(runtime::Unit{});
            if (script == Script::Hold) held.push_back(std::move(stop_all->reply));
        }
    }
}

}  // namespace

// Without a script the real manager runs, and publish() is refused.
DesktopApp::DesktopApp(std::vector<model::Rule> rules) { build(std::move(rules), std::nullopt); }

DesktopApp::DesktopApp(Script script, std::vector<model::Rule> rules) {
    build(std::move(rules), script);
}

void DesktopApp::build(std::vector<model::Rule> rules, std::optional<Script> script) {
    // Shared is made first so that the closures and the scripted manager all hold the same block;
    // the rules folder starts as the app's temporary folder.
    shared_ = std::make_shared<Shared>();
    shared_->rules_dir = folder_.path();
    auto rt = std::make_shared<runtime::Runtime>(2);
    auto [command_tx, command_rx] = runtime::UnboundedChannel<ManagerCommand>::create();
    auto [map_tx, map_rx] = runtime::LatestChannel<forwarder::RuntimeMap>::create({});
    runtime::TaskHandle<void> manager;
    // With the real manager the test keeps a receiver of the map to notice it close; with a script
    // the test keeps the map's sender, so publish() decides what the app observes.
    if (!script) {
        observer_.emplace(map_rx);
        manager = forwarder::spawn_manager(*rt, std::move(command_rx), std::move(map_tx),
                                            unique_engine_name());
    } else {
        std::optional<tcp::acceptor> listener;
        if (*script == Script::Stubborn) {
            // Port 0 lets the system choose a free port, which is then recorded in stubborn_port_.
            listener.emplace(rt->io(), tcp::endpoint(loopback(), 0));
            *stubborn_port_ = listener->local_endpoint().port();
        }
        published_.emplace(std::move(map_tx));
        manager = rt->spawn(
            scripted_manager(std::move(command_rx), shared_, *script, std::move(listener)));
    }
    AppOptions options;
    // Each query reads the status under the lock; while failing_queries is positive it throws
    // instead and counts down, so fail_status_queries(2) makes the next two queries fail and the
    // third succeed.
    options.service_status = [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        if (shared->failing_queries > 0) {
            --shared->failing_queries;
            throw std::runtime_error("status query failed");
        }
        return shared->status;
    };
    // The dispatcher's service actions launch nothing: an elevated run that succeeds.
    options.service_actions.run_elevated = [](std::string_view) {
        return core::Result<std::uint32_t>(0u);
    };
    options.rules_dir = [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        return shared->rules_dir;
    };
    // The program's limits, but where a test waits for one to pass: a manager that never
    // ends, or never answers StopAll.
    if (script == Script::Stubborn) options.manager_exit_timeout = 300ms;
    // Only these two scripts get a shortened limit; every other app keeps the program's own
    // values.
    if (script == Script::Hold) options.stop_all_timeout = 300ms;
    // AppState takes ownership of the command sender, map receiver, manager task and runtime; its
    // log goes to a fresh in-memory list.
    state_ = std::make_unique<AppState>(std::move(rules), std::move(command_tx), std::move(map_rx),
                                        std::move(manager), std::move(rt), std::make_shared<log::LogList>(),
                                        std::move(options));
}

// Resetting state_ explicitly makes AppState go first, before the other members, whatever order
// they are declared in.
DesktopApp::~DesktopApp() { state_.reset(); }

void DesktopApp::set_status(std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->status = std::move(text);
}

void DesktopApp::fail_status_queries(int count) {
    std::lock_guard lock(shared_->mutex);
    shared_->failing_queries = count;
}

void DesktopApp::set_rules_dir(fs::path dir) {
    std::lock_guard lock(shared_->mutex);
    shared_->rules_dir = std::move(dir);
}

// Blocks until the responder is first called, within the timeout PendingAnswer::wait uses when
// given none; with no answer it records a test failure and returns an error instead of throwing.
InvokeAnswer DesktopApp::invoke(std::string_view command, const Json& args) {
    auto pending = invoke_later(command, args);
    auto answer = pending->wait();
    if (!answer) {
        ADD_FAILURE() << command << " was not answered";
        return std::unexpected("no answer");
    }
    return *answer;
}

std::shared_ptr<PendingAnswer> DesktopApp::invoke_later(std::string_view command,
                                                        const Json& args) {
    auto pending = std::make_shared<PendingAnswer>();
    // Shared by every copy of the responder, so that it goes with the last of them: a
    // command that no longer holds its responder has ended for the caller.
    struct Held {
        std::shared_ptr<PendingAnswer> pending;
        ~Held() { pending->end(); }
    };
    // Every copy of the responder shares one Held, so PendingAnswer::end runs exactly when the
    // last copy is destroyed, answered or not.
    handle_invoke(*state_, command, args,
                  [held = std::make_shared<Held>(pending)](InvokeAnswer answer) {
                      held->pending->put(std::move(answer));
                  });
    return pending;
}

forwarder::RuntimeMap DesktopApp::wait_map(
    const std::function<bool(const forwarder::RuntimeMap&)>& done) {
    // Polls every 5ms for up to 15 seconds; on timeout it records a failure listing each entry's
    // id, state index, failure text and total_conns, and returns the last map it read.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (true) {
        auto map = state_->runtime_map();
        if (done(map)) return map;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string entries;
            for (const auto& [id, entry] : map) {
                const auto* failure = entry.state.failure();
                entries += fmt::format("\n  {}: index {} {} total {}", id.to_string(),
                                       entry.state.value.index(), failure ? *failure : "",
                                       entry.stats.total_conns);
            }
            ADD_FAILURE() << "the published map never reached the awaited state:" << entries;
            return map;
        }
        std::this_thread::sleep_for(5ms);
    }
}

void DesktopApp::publish(forwarder::RuntimeMap map) {
    // ASSERT_TRUE returns from this void function on failure, so nothing is sent when the real
    // manager runs.
    ASSERT_TRUE(published_) << "only the scripted manager's map is the test's to publish";
    published_->send(std::move(map));
}

std::vector<Seen> DesktopApp::seen() {
    // A marker behind everything sent so far: once it is recorded, so is all before it. When
    // the manager has ended there is nothing in flight.
    const auto marker = model::RuleId::generate().value();
    markers_.push_back(marker);
    // A failed send means the manager has ended, and the record is then read at once without
    // waiting.
    const bool sent = state_->send(ManagerCommand::Stop{marker}).has_value();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (true) {
        {
            std::lock_guard lock(shared_->mutex);
            const bool arrived = std::ranges::any_of(
                shared_->seen, [&](const Seen& s) { return s.id == marker; });
            // The marker's id is freshly generated, so only this marker matches; on timeout
            // EXPECT_TRUE records the failure and the record is still returned.
            if (!sent || arrived || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_TRUE(!sent || arrived) << "the scripted manager fell behind";
                std::vector<Seen> out;
                for (const auto& s : shared_->seen) {
                    // Every marker sent so far stays in markers_ and is filtered out; entries
                    // without an id, such as StopAll and Shutdown, are always kept.
                    if (!s.id || std::ranges::find(markers_, *s.id) == markers_.end()) {
                        out.push_back(s);
                    }
                }
                return out;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
}

bool DesktopApp::manager_ended() {
    // The real manager drops its sender of the map when it ends.
    if (observer_) return observer_->closed();
    std::lock_guard lock(shared_->mutex);
    return shared_->scripted_ended;
}

model::Rule rule_of(model::Protocol protocol, std::uint16_t port, std::string name) {
    model::Rule rule;
    rule.id = model::RuleId::generate().value();
    rule.name = std::move(name);
    rule.protocol = protocol;
    rule.listen = {{127, 0, 0, 1}, port};
    rule.target = "127.0.0.1:1";
    rule.enabled = true;
    return rule;
}

model::Rule tcp_rule(std::uint16_t port, std::string name) {
    return rule_of(model::Protocol::Tcp, port, std::move(name));
}

// Binding and listening on loopback succeeds only if no other socket holds the port; the acceptor
// closes on return, so the port is free again afterwards.
bool tcp_port_free(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(loopback(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

bool udp_port_free(std::uint16_t port) {
    asio::io_context io;
    udp::socket socket(io);
    std::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(loopback(), port), ec);
    return !ec;
}

// A successful connect means something is accepting on that loopback port.
bool touch_tcp(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code ec;
    socket.connect(tcp::endpoint(loopback(), port), ec);
    return !ec;
}

// A rule with no entry in the map counts as not running.
bool is_running(const forwarder::RuntimeMap& map, const model::RuleId& id) {
    const auto it = map.find(id);
    return it != map.end() && it->second.state.is<forwarder::RuleState::Running>();
}

// Keeps only the kinds, in recorded order, so a test can compare the command sequence alone.
std::vector<std::string> kinds(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.kind);
    return out;
}

}  // namespace kavlion::desktop_test
