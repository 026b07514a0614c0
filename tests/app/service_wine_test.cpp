// Windows (under Wine): the program installed, started, stopped and removed through the real
// service manager, forwarding the rules of its service folder.

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"
#include "kavlion_executable.hpp"
#include "model/config_dirs.hpp"
#include "model/rule.hpp"
#include "model/rules_file.hpp"
#include "support/child_process.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const wchar_t* const NAME = L"KavlionService";

class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ~ScHandle() {
        if (h_ != nullptr) CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }

  private:
    SC_HANDLE h_;
};

std::optional<SERVICE_STATUS> query() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(manager.get(), NAME, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    if (service.get() == nullptr || !QueryServiceStatus(service.get(), &status))
        return std::nullopt;
    return status;
}

// Polls the status until it shows `state`; bounded.
std::optional<SERVICE_STATUS> wait_state(DWORD state, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<SERVICE_STATUS> status;
    while (std::chrono::steady_clock::now() < until) {
        status = query();
        if (status && status->dwCurrentState == state) return status;
        std::this_thread::sleep_for(50ms);
    }
    return status;
}

// A control through the service manager; the error it answers with (0 for success).
DWORD control(DWORD code) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(manager.get(), NAME,
                                  SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                      SERVICE_USER_DEFINED_CONTROL));
    SERVICE_STATUS status{};
    return ControlService(service.get(), code, &status) ? 0 : GetLastError();
}

// Removes the service whatever state a failed test left it in.
void remove_service() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    {
        ScHandle service(
            OpenServiceW(manager.get(), NAME, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
        if (service.get() == nullptr) return;
        SERVICE_STATUS status{};
        ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        DeleteService(service.get());
    }
    // The name is free once the last handle is closed and the process is gone. Bounded.
    for (int i = 0; i < 200; ++i) {
        ScHandle again(OpenServiceW(manager.get(), NAME, SERVICE_QUERY_STATUS));
        if (again.get() == nullptr) return;
        std::this_thread::sleep_for(50ms);
    }
}

// The folder that Wine's service manager hands its services as PROGRAMDATA: the Public
// profile folder, whatever the starting process has (and a registration's own Environment
// value is not passed on). The test's commands must copy the rules to the same place.
std::string services_program_data() {
    wchar_t buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"Public",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
        return "C:\\ProgramData";
    }
    return fs::path(buffer).string();
}

// The log's text without its colour codes (the service's environment, not the test's, decides
// whether it has them).
std::string without_colour(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            const auto end = text.find('m', i);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        out += text[i];
    }
    return out;
}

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
    std::string tcp_target() const {
        return "127.0.0.1:" + std::to_string(tcp_.local_endpoint().port());
    }
    std::string udp_target() const {
        return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port());
    }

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

// The program copied into a folder of its own, whose rules.json are the desktop rules that
// "install" and "start" copy into the service folder.
class InstalledService : public ::testing::Test {
  protected:
    InstalledService() {
        remove_service();
        clear_service_folder();
        fs::copy_file(kavlion_executable(), program());
    }
    ~InstalledService() override {
        remove_service();
        clear_service_folder();
    }
    // The service gets its environment from the service manager, which does not pass on a
    // per-service one under Wine: its folder is the one of the prefix, private to this build.
    void clear_service_folder() const {
        std::error_code ec;
        fs::remove_all(service_folder(), ec);
    }

    fs::path program() const { return folder.path() / "kavlion.exe"; }
    fs::path service_folder() const { return model::service_config_dir(); }
    std::string log_text() const {
        return without_colour(read_file(service_folder() / "logs" / "kavlion.log"));
    }
    // The log once it holds `text`: the service writes its error line after the Stopped
    // report, so the line may lag the status a little. Bounded.
    std::string log_with(const std::string& text) const {
        std::string log;
        for (int i = 0; i < 200; ++i) {
            log = log_text();
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        }
        return log;
    }
    RunResult command(const std::string& word) {
        const fs::path out = folder.path() / "run";
        fs::create_directories(out);
        return run_program(program(), {word}, out);
    }
    void install_and_start(const std::vector<model::Rule>& rules) {
        ASSERT_TRUE(model::save_rules(folder.path(), rules));
        const auto installed = command("install");
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        EXPECT_EQ(installed.out, "服务 'KavlionService' 安装成功\n");
        const auto started = command("start");
        ASSERT_EQ(started.exit_code, 0) << started.err;
        EXPECT_EQ(started.out, "服务已启动\n");
    }

    TempFolder folder;
    ScopedEnv program_data{"PROGRAMDATA", services_program_data()};
};

}  // namespace

TEST_F(InstalledService, ForwardsItsRulesAnswersControlsAndStops) {
    EchoServer echo;
    const auto tcp_port = free_port();
    const auto udp_port = free_port();
    install_and_start({rule("tcp", model::Protocol::Tcp, tcp_port, echo.tcp_target()),
                       rule("udp", model::Protocol::Udp, udp_port, echo.udp_target()),
                       rule("off", model::Protocol::Tcp, 0, "", false)});
    const auto running = wait_state(SERVICE_RUNNING);
    ASSERT_TRUE(running && running->dwCurrentState == SERVICE_RUNNING) << log_text();
    EXPECT_EQ(running->dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});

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
    for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
        udp.send_to(asio::buffer(std::string("hello")),
                    {asio::ip::address_v4::loopback(), udp_port});
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(udp.native_handle(), &readable);
        timeval wait{2, 0};
        if (select(0, &readable, nullptr, nullptr, &wait) > 0) {
            char buffer[64];
            answer.assign(buffer, udp.receive(asio::buffer(buffer)));
        }
    }
    EXPECT_EQ(answer, "hello");

    // Pause and Continue the service manager refuses itself: the service does not accept them.
    EXPECT_NE(control(SERVICE_CONTROL_PAUSE), 0u);
    EXPECT_NE(control(SERVICE_CONTROL_CONTINUE), 0u);
    // User-defined controls reach the handler, which answers 120 (Wine's service manager does
    // not pass that answer back): they change nothing.
    control(128);
    control(255);
    EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), 0u);
    EXPECT_EQ(query()->dwCurrentState, DWORD{SERVICE_RUNNING});
    asio::ip::tcp::socket again(io);
    again.connect({asio::ip::address_v4::loopback(), tcp_port});
    asio::write(again, asio::buffer(std::string("pong")));
    asio::read(again, asio::buffer(reply));
    EXPECT_EQ(reply, "pong");
    again.close();

    const auto stopped_command = command("stop");
    EXPECT_EQ(stopped_command.exit_code, 0) << stopped_command.err;
    EXPECT_EQ(stopped_command.out, "服务已停止\n");
    // Within the stop's own wait hint.
    const auto stopped = wait_state(SERVICE_STOPPED, 10s);
    ASSERT_TRUE(stopped && stopped->dwCurrentState == SERVICE_STOPPED);
    EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
    const std::string log = log_text();
    EXPECT_NE(log.find(" INFO kavlion::service: service stopping\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    const auto removed = command("uninstall");
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "服务 'KavlionService' 已卸载\n");
}

TEST_F(InstalledService, FailedStartReportsServiceSpecificCodeOne) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto taken_port = taken.local_endpoint().port();
    const auto bad = rule("bad", model::Protocol::Tcp, 0, "127.0.0.1:9");
    struct Case {
        const char* name;
        model::Rule rule;
        std::string error;  // the line's start
    };
    const std::vector<Case> cases = {
        {"invalid enabled rule", bad,
         "service error: 规则“bad”(" + bad.id.to_string() + ")校验失败: 监听端口不能为 0\n"},
        {"taken port", rule("taken", model::Protocol::Tcp, taken_port, "127.0.0.1:9"),
         "service error: 服务规则启动失败: taken: TCP bind 127.0.0.1:" +
             std::to_string(taken_port)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_service();
        clear_service_folder();
        install_and_start({c.rule});
        const auto stopped = wait_state(SERVICE_STOPPED);
        ASSERT_TRUE(stopped && stopped->dwCurrentState == SERVICE_STOPPED);
        EXPECT_EQ(stopped->dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
        EXPECT_EQ(stopped->dwServiceSpecificExitCode, 1u);
        const std::string log = log_with("ERROR kavlion::service: ");
        const auto at = log.find("ERROR kavlion::service: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.compare(at + 24, c.error.size(), c.error), 0) << log;
        EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << log;
    }
}
