// Linux: the program run as the service the way systemd runs it, under a notify socket of the
// test's own.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"
#include "forwarder/engine_lock.hpp"
#include "kavlion_executable.hpp"
#include "model/rule.hpp"
#include "model/rules_file.hpp"
#include "platform/named_mutex.hpp"
#include "support/child_process.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The socket systemd would listen on: datagrams, one message each.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }

    // The next message, or "" when none comes within the limit.
    std::string next(std::chrono::milliseconds limit = 30s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Messages until one holds `text` (that one included); bounded in count and time.
    std::vector<std::string> until(const std::string& text) {
        std::vector<std::string> seen;
        for (int i = 0; i < 100; ++i) {
            seen.push_back(next());
            if (seen.back().empty() || seen.back().find(text) != std::string::npos) break;
        }
        return seen;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// Echoes TCP streams and UDP datagrams on loopback while it lives.
class EchoServer {
  public:
    EchoServer()
        : tcp_(io_, {asio::ip::address_v4::loopback(), 0}),
          udp_(io_, {asio::ip::address_v4::loopback(), 0}) {
        accept();
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t tcp_port() const { return tcp_.local_endpoint().port(); }
    std::uint16_t udp_port() const { return udp_.local_endpoint().port(); }

  private:
    void accept() {
        tcp_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
            echo(s, std::make_shared<std::array<char, 1024>>());
            accept();
        });
    }
    void echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 1024>> b) {
        s->async_read_some(asio::buffer(*b), [this, s, b](std::error_code ec, std::size_t n) {
            if (ec) return;
            asio::async_write(*s, asio::buffer(*b, n),
                              [this, s, b](std::error_code e, std::size_t) {
                                  if (!e) echo(s, b);
                              });
        });
    }
    void receive() {
        udp_.async_receive_from(asio::buffer(datagram_), peer_,
                                [this](std::error_code ec, std::size_t n) {
                                    if (ec) return;
                                    udp_.send_to(asio::buffer(datagram_, n), peer_);
                                    receive();
                                });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor tcp_;
    asio::ip::udp::socket udp_;
    asio::ip::udp::endpoint peer_;
    std::array<char, 1024> datagram_{};
    std::thread thread_;
};

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

model::Rule rule(std::string name, model::Protocol protocol, std::uint16_t port, std::string target,
                 bool enabled = true) {
    model::Rule r;
    r.id = model::RuleId::generate().value();
    r.name = std::move(name);
    r.protocol = protocol;
    r.listen = {{127, 0, 0, 1}, port};
    r.target = std::move(target);
    r.enabled = enabled;
    return r;
}

class ServiceUnderNotify : public ::testing::Test {
  protected:
    fs::path service_folder() const { return folder.path() / "Kavlion"; }
    std::string log_text() const { return read_file(service_folder() / "logs" / "kavlion.log"); }
    void save(const std::vector<model::Rule>& rules) {
        ASSERT_TRUE(model::save_rules(service_folder(), rules));
    }
    std::optional<ChildProcess> start() {
        std::string error;
        auto child =
            ChildProcess::start(kavlion_executable(), {"--service"}, error,
                                ChildOutput{folder.path() / "out.txt", folder.path() / "err.txt"});
        EXPECT_TRUE(child) << error;
        return child;
    }

    TempFolder folder;
    NotifySocket notify{folder.path() / "notify"};
    ScopedEnv program_data{"PROGRAMDATA", folder.path().string()};
    ScopedEnv notify_socket{"NOTIFY_SOCKET", (folder.path() / "notify").string()};
    ScopedEnv no_color{"NO_COLOR", "1"};
};

}  // namespace

TEST_F(ServiceUnderNotify, ForwardsItsRulesAndStopsOnSigterm) {
    ASSERT_TRUE(notify.bound());
    EchoServer echo;
    const auto tcp_port = free_port();
    const auto udp_port = free_port();
    save({rule("tcp", model::Protocol::Tcp, tcp_port,
               "127.0.0.1:" + std::to_string(echo.tcp_port())),
          rule("udp", model::Protocol::Udp, udp_port,
               "127.0.0.1:" + std::to_string(echo.udp_port())),
          rule("off", model::Protocol::Tcp, 0, "", false)});
    auto child = start();
    ASSERT_TRUE(child);

    EXPECT_EQ(notify.next(), "STATUS=starting (check point 1)\nEXTEND_TIMEOUT_USEC=30000000\n");
    const auto starting = notify.until("READY=1");
    ASSERT_EQ(starting.back(), "READY=1\nSTATUS=running\n");

    asio::io_context io;
    asio::ip::tcp::socket tcp(io);
    tcp.connect({asio::ip::address_v4::loopback(), tcp_port});
    asio::write(tcp, asio::buffer(std::string("ping")));
    std::string reply(4, '\0');
    asio::read(tcp, asio::buffer(reply));
    EXPECT_EQ(reply, "ping");
    tcp.close();

    asio::ip::udp::socket udp(io, {asio::ip::address_v4::loopback(), 0});
    std::string answer;
    // Datagrams may be lost; a few tries, each waiting a bounded time.
    for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
        udp.send_to(asio::buffer(std::string("hello")),
                    {asio::ip::address_v4::loopback(), udp_port});
        pollfd p{udp.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 2000) > 0) {
            char buffer[64];
            answer.assign(buffer, udp.receive(asio::buffer(buffer)));
        }
    }
    EXPECT_EQ(answer, "hello");

    child->terminate();
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=10000000\n");
    EXPECT_EQ(notify.next(), "STATUS=stopped\n");
    EXPECT_EQ(child->wait_for(30s), 0);
    const std::string log = log_text();
    EXPECT_NE(log.find(" INFO kavlion::service: service stopping\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ServiceUnderNotify, FailedStartsExitWithOneAndTheirServiceErrorLine) {
    ASSERT_TRUE(notify.bound());
    auto bad = rule("bad", model::Protocol::Tcp, 0, "127.0.0.1:9");
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto taken_port = taken.local_endpoint().port();
    struct Case {
        const char* name;
        std::vector<model::Rule> rules;
        bool hold_engine_lock;
        std::string error;  // the line's start
    };
    const std::vector<Case> cases = {
        {"invalid enabled rule",
         {bad},
         false,
         "service error: 规则“bad”(" + bad.id.to_string() + ")校验失败: 监听端口不能为 0\n"},
        {"taken port",
         {rule("taken", model::Protocol::Tcp, taken_port, "127.0.0.1:9")},
         false,
         "service error: 服务规则启动失败: taken: TCP bind 127.0.0.1:" +
             std::to_string(taken_port)},
        // The desktop process holds the engine lock.
        {"engine lock held",
         {rule("r", model::Protocol::Tcp, free_port(), "127.0.0.1:9")},
         true,
         "service error: 服务规则启动失败: r: 转发引擎已由另一个 Kavlion 进程占用\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(service_folder(), ec);
        save(c.rules);
        std::optional<platform::NamedMutex> lock;
        if (c.hold_engine_lock) {
            auto outcome = platform::acquire_named_mutex(forwarder::ENGINE_MUTEX_NAME);
            ASSERT_TRUE(outcome && !outcome->already_exists());
            lock.emplace(
                std::move(std::get<platform::NamedMutexOutcome::Acquired>(outcome->value).mutex));
        }
        auto child = start();
        ASSERT_TRUE(child);
        EXPECT_EQ(notify.next(), "STATUS=starting (check point 1)\nEXTEND_TIMEOUT_USEC=30000000\n");
        EXPECT_EQ(notify.until("stopped").back(),
                  "STATUS=stopped (service-specific exit code 1)\n");
        EXPECT_EQ(child->wait_for(30s), 1);
        const std::string log = log_text();
        const auto at = log.find("ERROR kavlion::service: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.compare(at + 24, c.error.size(), c.error), 0) << log;
        EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << log;  // one line only
    }
}
