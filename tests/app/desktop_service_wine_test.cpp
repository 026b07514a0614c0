// Windows (under Wine): the desktop program's service actions as its page calls them. The real
// program is the desktop, the elevated run (Wine runs it as the same user) and the service under
// Wine's service manager; a stand-in browser tells the test the page's address.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"
#include "../service/loopback_support.hpp"
#include "kavlion_executable.hpp"
#include "model/config_dirs.hpp"
#include "model/rule.hpp"
#include "model/rules_file.hpp"
#include "platform/process_paths.hpp"
#include "support/child_process.hpp"
#include "wine_service.hpp"

using namespace kavlion;
using namespace kavlion::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Polls `done` until it holds; false after `limit`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One HTTP/1.1 request on a connection of its own, read to the end (the request asks the
// server to close); the status and the body, or status 0 when no whole answer came in time.
struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& body,
                     std::chrono::milliseconds limit) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nOrigin: http://" + host +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::string received;
    bool ended = false;
    socket.async_connect({asio::ip::address_v4::loopback(), port}, [&](std::error_code ec) {
        if (ec) return;
        asio::async_write(socket, asio::buffer(request), [&](std::error_code e, std::size_t) {
            if (e) return;
            asio::async_read(socket, asio::dynamic_buffer(received),
                             [&](std::error_code r, std::size_t) { ended = r == asio::error::eof; });
        });
    });
    io.run_for(limit);
    const auto head_end = received.find("\r\n\r\n");
    if (!ended || head_end == std::string::npos || received.rfind("HTTP/1.1 ", 0) != 0) return {};
    return {static_cast<unsigned>(std::stoi(received.substr(9, 3))), received.substr(head_end + 4)};
}

// Wine starts its desktop process (which holds the notification area) for the first window of
// a session and gives up on it after 10 s; on a loaded machine that start can take longer, and
// the program would fail to make its window. The test brings the desktop up first.
bool wine_desktop_ready(std::chrono::milliseconds limit) {
    return eventually(
        [] {
            return GetDesktopWindow() != nullptr &&
                   FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
        },
        limit);
}

Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
Json error(std::string text) { return Json{{"error", std::move(text)}}; }

// The desktop program in a folder of its own (its rules file is the one beside it), started
// with the stand-in browser. The service folder is the one Wine's service manager gives its
// services, and the program's elevated runs copy the rules there.
class DesktopServiceActions : public ::testing::Test {
  protected:
    DesktopServiceActions() {
        remove_service();
        clear_service_folder();
        fs::copy_file(kavlion_executable(), program());
    }
    ~DesktopServiceActions() override {
        desktop.reset();  // ends the desktop program
        remove_service();
        clear_service_folder();
    }

    void clear_service_folder() const { test::clear_service_folder(model::service_config_dir()); }
    fs::path program() const { return folder.path() / "kavlion.exe"; }
    std::string service_log() const {
        return without_colour(read_file(model::service_config_dir() / "logs" / "kavlion.log"));
    }
    std::string desktop_err() const { return read_file(folder.path() / "desktop-err.txt"); }

    // Starts the desktop program and learns its page's address from the browser's record.
    void start_desktop(const std::vector<model::Rule>& rules) {
        ASSERT_TRUE(model::save_rules(folder.path(), rules));
        ASSERT_TRUE(wine_desktop_ready(20s)) << "Wine's desktop did not come up on this display";
        std::string why;
        auto started = ChildProcess::start(
            program(), {}, why,
            ChildOutput{folder.path() / "desktop-out.txt", folder.path() / "desktop-err.txt"});
        ASSERT_TRUE(started) << why;
        desktop.emplace(std::move(*started));
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]+)/index\.html)");
        // The match points into the text it was found in, which must outlive it.
        std::string seen;
        std::smatch match;
        const bool asked = eventually(
            [&] {
                seen = read_file(browser_record());
                return std::regex_search(seen, match, address);
            },
            60s);
        ASSERT_TRUE(asked) << "no page address; desktop error output: " << desktop_err();
        port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
        secret = match[2].str();
    }

    // One command call as the page's bridge posts it: {"ok": result} or {"error": text}.
    Json invoke(const std::string& command, Json args = Json::object(),
                std::chrono::seconds limit = 10s) {
        const auto reply =
            http_post(port, "/" + secret + "/invoke",
                      Json{{"command", command}, {"args", std::move(args)}}.dump(), limit);
        if (reply.status != 200) return Json{{"http", reply.status}};
        return Json::parse(reply.body, nullptr, false);
    }
    Json service_action(const std::string& action, std::chrono::seconds limit = 10s) {
        return invoke("service_action", {{"action", action}}, limit);
    }
    // The command's result; null when it failed or did not answer.
    Json result(const Json& answer) const {
        return answer.is_object() ? answer.value("ok", Json()) : Json();
    }
    Json snapshot() { return result(invoke("app_snapshot")); }
    std::string rule_status(const model::Rule& rule) {
        const Json seen = snapshot();
        if (!seen.is_object()) return "";
        for (const auto& view : seen.value("rules", Json::array())) {
            if (view.value("id", "") == rule.id.to_string()) return view.value("status", "");
        }
        return "";
    }
    bool wait_rule_status(const model::Rule& rule, const std::string& status) {
        return eventually([&] { return rule_status(rule) == status; }, 20s);
    }
    std::string desktop_log() {
        std::string text;
        const Json lines = result(invoke("app_logs"));
        if (!lines.is_array()) return text;
        for (const auto& line : lines) text += line.get<std::string>() + "\n";
        return text;
    }

    fs::path browser_record() const { return folder.path() / "browser.txt"; }

    TempFolder folder;
    ScopedEnv program_data{"PROGRAMDATA", services_program_data()};
    // Formatted: GCC 12 at -O2 and above takes a literal joined to a temporary string for an
    // overlapping copy (-Wrestrict).
    ScopedEnv browser{"KAVLION_BROWSER", fmt::format("\"{}\"", fake_browser().string())};
    ScopedEnv record{"KAVLION_TEST_BROWSER_RECORD", browser_record().string()};
    std::optional<ChildProcess> desktop;
    std::uint16_t port = 0;
    std::string secret;

  private:
    static fs::path fake_browser() {
        const fs::path self = platform::executable_path().value_or(fs::path());
        return (self.parent_path() / FAKE_BROWSER_RELATIVE).lexically_normal();
    }
};

}  // namespace

// One run through the actions in the order a user could take them: a failed start while the
// service is missing, then install, start, stop and uninstall.
TEST_F(DesktopServiceActions, HandOverToTheServiceAndBack) {
    EchoServer echo;
    const auto rule_port = free_port();
    const auto rule = make_rule("本地转发", model::Protocol::Tcp, rule_port, true, echo.tcp_target());
    const std::string address = "Some(127.0.0.1:" + std::to_string(rule_port) + ")";
    const std::string listening = "TCP 监听启动: " + address;
    const std::string closed = "TCP 监听停止: " + address;
    ASSERT_NO_FATAL_FAILURE(start_desktop({rule}));
    ASSERT_TRUE(wait_rule_status(rule, "running")) << snapshot().dump() << desktop_err();
    EXPECT_EQ(tcp_round_trip(rule_port, "local"), "local");

    // An unknown action launches nothing and leaves the local rule alone.
    EXPECT_EQ(service_action("restart"), error("不支持的服务操作"));

    // The elevated "start" runs, finds no service and exits 1: the noted rule, stopped for the
    // hand-over, is started again.
    EXPECT_EQ(service_action("start", 60s), error("命令退出码为 1"));
    ASSERT_TRUE(wait_rule_status(rule, "running")) << snapshot().dump();
    EXPECT_EQ(tcp_round_trip(rule_port, "restored"), "restored");
    std::string log = desktop_log();
    EXPECT_EQ(count(log, listening), 2u) << log;
    EXPECT_EQ(count(log, closed), 1u) << log;
    EXPECT_LT(log.find(closed), log.rfind(listening)) << log;
    EXPECT_EQ(log.find("无法恢复规则"), std::string::npos) << log;
    EXPECT_FALSE(query_service());

    // "install" answers the state it finds at once; local forwarding goes on.
    EXPECT_EQ(service_action("install", 60s), ok("Stopped"));
    ASSERT_TRUE(query_service());
    EXPECT_EQ(rule_status(rule), "running");

    // "start" hands the rule over: the desktop stops it, the service forwards on its port.
    EXPECT_EQ(service_action("start", 60s), ok("Running")) << service_log();
    Json seen = snapshot();
    EXPECT_EQ(seen["service_status"], "Running");
    EXPECT_EQ(seen["service_active"], true);
    EXPECT_EQ(rule_status(rule), "stopped");
    EXPECT_EQ(tcp_round_trip(rule_port, "service"), "service");
    EXPECT_NE(service_log().find(listening), std::string::npos) << service_log();
    log = desktop_log();
    EXPECT_EQ(count(log, closed), 2u) << log;

    // "stop" waits for the service to stop and leaves the local rule stopped.
    EXPECT_EQ(service_action("stop", 60s), ok("Stopped"));
    EXPECT_TRUE(eventually([&] { return tcp_round_trip(rule_port, "gone", 2s).empty(); }, 10s));
    EXPECT_EQ(rule_status(rule), "stopped");
    log = desktop_log();
    EXPECT_EQ(count(log, listening), 2u) << log;

    // "uninstall" answers the state it finds at once: the service is gone.
    EXPECT_EQ(service_action("uninstall", 60s), ok("NotInstalled"));
    EXPECT_FALSE(query_service());
    EXPECT_EQ(rule_status(rule), "stopped");
}
