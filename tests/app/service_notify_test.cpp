// Linux: the program run as the service the way systemd runs it, under a notify socket of the
// test's own.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"
#include "../service/loopback_support.hpp"
#include "forwarder/engine_lock.hpp"
#include "kavlion_executable.hpp"
#include "model/rule.hpp"
#include "model/rules_file.hpp"
#include "platform/named_mutex.hpp"
#include "support/child_process.hpp"
#include "support/private_names.hpp"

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

class ServiceUnderNotify : public ::testing::Test {
  protected:
    void SetUp() override {
        // The service's manager takes the engine lock, and one case holds it itself.
        if (auto why = test::keep_names_private({std::string(forwarder::ENGINE_MUTEX_NAME)})) {
            GTEST_SKIP() << *why;
        }
    }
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
    // Starts the service and sees it refuse: its first progress report, then stopped with
    // service-specific exit code 1, and the process ends with exit code 1.
    void expect_refused_start() {
        auto child = start();
        ASSERT_TRUE(child);
        EXPECT_EQ(notify.next(), "STATUS=starting (check point 1)\nEXTEND_TIMEOUT_USEC=30000000\n");
        EXPECT_EQ(notify.until("stopped").back(),
                  "STATUS=stopped (service-specific exit code 1)\n");
        EXPECT_EQ(child->wait_for(30s), 1);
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
    save({make_rule("tcp", model::Protocol::Tcp, tcp_port, true, echo.tcp_target()),
          make_rule("udp", model::Protocol::Udp, udp_port, true, echo.udp_target()),
          make_rule("off", model::Protocol::Tcp, 0, false, "")});
    auto child = start();
    ASSERT_TRUE(child);

    EXPECT_EQ(notify.next(), "STATUS=starting (check point 1)\nEXTEND_TIMEOUT_USEC=30000000\n");
    const auto starting = notify.until("READY=1");
    ASSERT_EQ(starting.back(), "READY=1\nSTATUS=running\n");

    EXPECT_EQ(tcp_round_trip(tcp_port, "ping"), "ping");
    EXPECT_EQ(udp_round_trip(udp_port, "hello"), "hello");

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
    auto bad = make_rule("bad", model::Protocol::Tcp, 0);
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
         {make_rule("taken", model::Protocol::Tcp, taken_port)},
         false,
         "service error: 服务规则启动失败: taken: TCP bind 127.0.0.1:" +
             std::to_string(taken_port)},
        // The desktop process holds the engine lock.
        {"engine lock held",
         {make_rule("r", model::Protocol::Tcp, free_port())},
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
        ASSERT_NO_FATAL_FAILURE(expect_refused_start());
        const std::string log = log_text();
        const auto at = log.find("ERROR kavlion::service: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.compare(at + 24, c.error.size(), c.error), 0) << log;
        EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << log;  // one line only
    }
}

TEST_F(ServiceUnderNotify, AServiceFolderOthersMayChangeIsRefusedAndNoLogGoesInIt) {
    ASSERT_TRUE(notify.bound());
    save({make_rule("r", model::Protocol::Tcp, free_port())});
    ASSERT_EQ(::chmod(service_folder().c_str(), 0777), 0);
    ASSERT_NO_FATAL_FAILURE(expect_refused_start());
    EXPECT_FALSE(fs::exists(service_folder() / "logs"));
    // The error goes to the journal, through standard error, as an error.
    EXPECT_EQ(read_file(folder.path() / "err.txt"),
              "<3>kavlion::service: service error: 文件夹 " + service_folder().string() +
                  " 的所有者或权限允许管理员和系统以外的用户修改，拒绝使用\n");
}

// A file in the place of the service folder or of its `logs` is refused as a link there is: the
// start fails, its line goes to the journal, and the file is left as it was.
TEST_F(ServiceUnderNotify, AFileInTheFoldersPlaceIsRefusedAndItsLineGoesToTheJournal) {
    ASSERT_TRUE(notify.bound());
    for (const fs::path& planted : {service_folder(), service_folder() / "logs"}) {
        SCOPED_TRACE(planted.string());
        std::error_code ec;
        fs::remove_all(service_folder(), ec);
        if (planted != service_folder()) save({make_rule("r", model::Protocol::Tcp, free_port())});
        write_file(planted, "not a folder");
        ASSERT_NO_FATAL_FAILURE(expect_refused_start());
        EXPECT_EQ(
            read_file(folder.path() / "err.txt"),
            "<3>kavlion::service: service error: " + planted.string() + " 不是文件夹，拒绝使用\n");
        EXPECT_EQ(read_file(planted), "not a folder");
    }
}

// A log file someone else could have made or reached is refused at once, whatever it is: the
// start fails as for a refused folder, its line goes to the journal, and nothing reaches the
// file. A pipe no one reads would hold up a blocking open for good.
TEST_F(ServiceUnderNotify, APlantedLogFileIsRefusedWithoutWaitingAndNothingReachesIt) {
    ASSERT_TRUE(notify.bound());
    const fs::path log = service_folder() / "logs" / "kavlion.log";
    const fs::path theirs = folder.path() / "theirs";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); },
         log.string() + " 不是普通文件，拒绝使用"},
        {"a second name of another file",
         [&] {
             write_file(theirs, "theirs\n");
             fs::create_hard_link(theirs, log);
         },
         "文件 " + log.string() +
             " 的所有者、权限或链接数允许管理员和系统以外的用户修改，拒绝使用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(service_folder(), ec);
        fs::remove(theirs, ec);
        save({make_rule("r", model::Protocol::Tcp, free_port())});
        fs::create_directories(log.parent_path());
        c.plant();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(expect_refused_start());
        EXPECT_EQ(read_file(folder.path() / "err.txt"),
                  "<3>kavlion::service: service error: " + c.refusal + "\n");
        if (fs::is_regular_file(theirs)) {
            EXPECT_EQ(read_file(theirs), "theirs\n");
        }
    }
}
