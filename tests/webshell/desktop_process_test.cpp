// The desktop program as a whole, started as its own process: the single instance, the rules
// file at start-up, the command-line role, and the quit through the tray.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_role.hpp"
#include "display.hpp"
#include "forwarder/engine_lock.hpp"
#include "model/rules_file.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/private_names.hpp"
#include "support/program_under_test.hpp"
#include "tray_bus.hpp"

namespace kavlion::webshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A folder with a copy of the program: its rules file is the one beside the executable.
class ProgramFolder {
public:
    ProgramFolder() {
        char pattern[] = "/tmp/kavlion-desktop-XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::copy_file(test::program_under_test(KAVLION_PROGRAM), dir_ / "kavlion");
    }
    ~ProgramFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    fs::path program() const { return dir_ / "kavlion"; }

private:
    fs::path dir_;
};

// The folder's program as a child, its output and error in files of the folder.
struct Process {
    std::optional<test::ChildProcess> child;
    fs::path out;
    fs::path err;

    // The exit code, once the process has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        return child ? child->wait_for(limit) : std::nullopt;
    }
    bool running() { return child && child->running(); }
};

// Starts the program with the environment changed as given; `tag` names its output files.
std::unique_ptr<Process> start(const ProgramFolder& folder, const std::vector<std::string>& args,
                               const test::EnvironmentChanges& env, const std::string& tag) {
    const test::ChildOutput output{folder.dir() / (tag + ".out"), folder.dir() / (tag + ".err")};
    std::string error;
    auto child = test::ChildProcess::start(folder.program(), args, error, output, env);
    EXPECT_TRUE(child) << error;
    return std::unique_ptr<Process>(new Process{std::move(child), output.out, output.err});
}

bool accepts(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// As a new start binds it: the connections of the test may still linger in TIME_WAIT, but
// no socket listens there any more.
bool bindable(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string rule_json(const char* id, const char* name, std::uint16_t port, bool enabled) {
    return std::string("  {\"id\": \"") + id + "\", \"name\": \"" + name +
           "\", \"protocol\": \"Tcp\", \"listen\": \"127.0.0.1:" + std::to_string(port) +
           "\", \"target\": \"127.0.0.1:9\", \"enabled\": " + (enabled ? "true" : "false") + "}";
}

class DesktopProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The program takes its single instance and, with a rule enabled, the engine lock.
        if (auto why = test::keep_names_private(
                {app::SINGLE_INSTANCE_MUTEX, std::string(forwarder::ENGINE_MUTEX_NAME)})) {
            GTEST_SKIP() << *why;
        }
        std::string why;
        if (!testing::ensure_display(&why)) GTEST_SKIP() << "no X display for the window: " << why;
    }
};

TEST_F(DesktopProcess, BrokenRulesFileEndsWithTheReportAndNoWindow) {
    ProgramFolder folder;
    write_file(folder.dir() / "rules.json", "[{\"id\": 1,");
    auto expected = model::load_rules(folder.dir());
    ASSERT_FALSE(expected);
    const std::vector<std::string> causes = expected.error().chain();
    ASSERT_EQ(causes.size(), 2u);
    // Without a display a window could not open either: the report says it never got there.
    auto process = start(folder, {}, {{"DISPLAY", std::nullopt}}, "broken");
    ASSERT_EQ(process->wait(20s), 1);
    EXPECT_EQ(read_file(process->err), "Error: 加载规则失败\n\nCaused by:\n    0: " + causes[0] +
                                           "\n    1: " + causes[1] + "\n");
    EXPECT_EQ(read_file(process->out), "");
}

TEST_F(DesktopProcess, SecondInstanceShowsTheBoxAndTheFirstRunsOnUntilQuitFromTheTray) {
    ProgramFolder folder;
    const std::uint16_t enabled_port = test::free_port();
    const std::uint16_t disabled_port = test::free_port();
    write_file(folder.dir() / "rules.json",
               "[\n" +
                   rule_json("6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6", "web", enabled_port, true) +
                   ",\n" +
                   rule_json("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "off", disabled_port, false) +
                   "\n]\n");
    const fs::path record = folder.dir() / "boxes.txt";
    const test::EnvironmentChanges env = {{"KAVLION_MESSAGE_BOX_RECORD", record.string()}};

    auto first = start(folder, {}, env, "first");
    ASSERT_TRUE(eventually([&] { return accepts(enabled_port) || !first->running(); }, 30s));
    ASSERT_TRUE(first->running()) << read_file(first->err);
    ASSERT_TRUE(accepts(enabled_port));
    EXPECT_FALSE(accepts(disabled_port));

    auto second = start(folder, {}, env, "second");
    ASSERT_EQ(second->wait(20s), 0);
    EXPECT_EQ(read_file(record), "Kavlion 已在运行\n当前系统只允许运行一个 Kavlion 实例。\n\n"
                                 "请从任务栏或系统托盘打开已经运行的程序。\n");
    EXPECT_EQ(read_file(second->out) + read_file(second->err), "");
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(accepts(enabled_port));

    // A further word after "install" is ignored, and no single-instance check stands in its way:
    // the service command runs, here failing on a service folder that cannot be made.
    write_file(folder.dir() / "blocker", "");
    auto install = start(folder, {"install", "extra"},
                         {{"KAVLION_MESSAGE_BOX_RECORD", record.string()},
                          {"PROGRAMDATA", (folder.dir() / "blocker").string()}},
                         "install");
    ASSERT_EQ(install->wait(20s), 1);
    const std::string report = read_file(install->err);
    EXPECT_TRUE(report.starts_with("Error: 写入 Windows 服务规则失败\n")) << report;
    EXPECT_EQ(read_file(record).find("Kavlion 已在运行", 1), std::string::npos);

    // "退出" in the tray, chosen as a status-notifier host does: exit code 0, the port free.
    std::string why;
    std::optional<testing::TrayOnBus> tray;
    ASSERT_TRUE(eventually([&] { return (tray = testing::find_tray("", &why)).has_value(); }, 20s))
        << why;
    ASSERT_TRUE(testing::click_tray_item(*tray, "退出", &why)) << why;
    ASSERT_EQ(first->wait(20s), 0) << read_file(first->err);
    EXPECT_TRUE(bindable(enabled_port));
}

}  // namespace
}  // namespace kavlion::webshell
