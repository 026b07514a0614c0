/*
 * Tests the page server end to end over loopback sockets. Each fixture starts a server on
 * test_content whose command handler counts calls, notes whether it ran on the MainLoop thread,
 * and then hands off to the replaceable on_call. Its post function queues tasks on that MainLoop.
 * Requests go out as raw bytes through http_exchange. The tests cover the address secret, the Host
 * and Origin checks, body limits, malformed input, answers from other threads, and answers that
 * come after the server stopped.
 */
#include "webshell/page_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "main_loop.hpp"
#include "webshell/page_bridge.hpp"

namespace kavlion::webshell {
namespace {

using json = nlohmann::ordered_json;

// The text the server must echo in Content-Security-Policy on every reply, refusals included, as
// the loops below check.
constexpr std::string_view POLICY =
    "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self' 'unsafe-inline'";

// A page with a deferred script, so a test can see whether the bridge script is placed before it.
constexpr std::string_view INDEX =
    "<!DOCTYPE html>\n<html>\n<head>\n  <link rel=\"stylesheet\" href=\"styles.css\">\n"
    "  <script src=\"app.js\" defer></script>\n</head>\n<body></body>\n</html>\n";

// Holds no bridge script: the server adds kavlion-bridge.js itself, as the asset test checks.
PageContent test_content() {
    PageContent content;
    content.policy = POLICY;
    content.assets["/index.html"] = {"text/html; charset=utf-8", std::string(INDEX)};
    content.assets["/app.js"] = {"text/javascript; charset=utf-8", "console.log('app');\n"};
    content.assets["/styles.css"] = {"text/css; charset=utf-8", "body { margin: 0; }\n"};
    return content;
}

// A server whose command handler runs on a stand-in main loop and counts the calls that
// reached it; each test says how the handler answers.
class PageServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // max_body of 4096 is small enough that the 5000-character pad in the refusal test gets 413.
    void start(PageServerLimits limits = {.max_body = 4096,
                                          .request_timeout = std::chrono::seconds(10),
                                          .accept_retry = std::chrono::milliseconds(10)}) {
        auto started = PageServer::start(
            test_content(),
            [this](std::string_view command, const json& args, desktop::Responder respond) {
                // Counting happens before any answer, so a request refused before the handler
                // leaves calls_ unchanged, which several tests assert.
                calls_.fetch_add(1);
                on_main_ = std::this_thread::get_id() == main_.id();
                // on_call is read at call time, so a test that reassigns it after SetUp changes
                // how later calls are answered.
                on_call(command, args, std::move(respond));
            },
            [this](std::function<void()> task) { return main_.post(std::move(task)); }, limits);
        ASSERT_TRUE(started) << started.error().full();
        server_ = std::move(*started);
        host_ = "127.0.0.1:" + std::to_string(server_->port());
        origin_ = "http://" + host_;
        base_ = server_->base_url().substr(origin_.size());  // "/SECRET/"
    }

    // A GET with the right Host and no Origin.
    HttpReply get(std::string path) {
        return http_exchange(server_->port(),
                             request_text({.target = base_ + path, .host = host_}));
    }

    // A POST to the invoke address with matching Host and Origin; request_text adds Content-Type
    // and Content-Length for it.
    HttpReply invoke(const json& call) {
        return http_exchange(server_->port(), request_text({.method = "POST",
                                                            .target = base_ + "invoke",
                                                            .host = host_,
                                                            .origin = origin_,
                                                            .body = call.dump()}));
    }

    // The default handler echoes the command and its arguments, so a test can see exactly what
    // reached the handler.
    std::function<void(std::string_view, const json&, desktop::Responder)> on_call =
        [](std::string_view command, const json& args, desktop::Responder respond) {
            respond(json{{"command", command}, {"args", args}});
        };

    MainLoop main_;
    std::atomic<int> calls_{0};
    std::atomic<bool> on_main_{false};
    std::unique_ptr<PageServer> server_;
    std::string host_, origin_, base_;
};

TEST_F(PageServerTest, AddressIsLoopbackWithAFreshSecret) {
    // GoogleTest's own regular expressions on Windows know no {n}: std::regex does.
    EXPECT_TRUE(std::regex_match(
        server_->page_url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}/index\\.html")))
        << server_->page_url();
    EXPECT_NE(server_->port(), 0);

    // A second server with default limits and a post that accepts without running anything; it
    // must get its own port and its own secret.
    auto other = PageServer::start(test_content(), on_call, [](auto) { return true; });
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->port(), server_->port());
    EXPECT_NE((*other)->base_url().substr(origin_.size()), base_);
}

TEST_F(PageServerTest, ServesEveryAssetUnderThePolicy) {
    const struct {
        std::string path;
        std::string type;
    } assets[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"styles.css", "text/css; charset=utf-8"},
        {"kavlion-bridge.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& asset : assets) {
        SCOPED_TRACE(asset.path);
        const HttpReply reply = get(asset.path);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Type"), asset.type);
        EXPECT_EQ(reply.header("Content-Security-Policy"), POLICY);
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
    }
    EXPECT_EQ(get("app.js").message.body(), "console.log('app');\n");
    EXPECT_EQ(get("kavlion-bridge.js").message.body(), bridge_script());
    EXPECT_EQ(get("index.html?x=1").status, 200u);  // a query names the same file

    // The bridge comes first, so it is in place before the page script runs.
    const std::string html = get("index.html").message.body();
    const auto bridge = html.find("<script src=\"kavlion-bridge.js\"></script>");
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_LT(bridge, html.find("<script src=\"app.js\" defer>"));
    // Serving assets never calls the command handler.
    EXPECT_EQ(calls_.load(), 0);
}

TEST_F(PageServerTest, RefusesWithoutTouchingAnything) {
    std::string wrong = base_;
    // Swaps the first hex digit of the secret for another one, so the length stays 64 and only the
    // value is wrong.
    wrong[1] = wrong[1] == 'a' ? 'b' : 'a';
    // Drops the last hex digit and the trailing slash, then adds the slash back, leaving a
    // 63-digit secret.
    const std::string shorter = base_.substr(0, base_.size() - 2) + "/";
    const std::string call = json{{"command", "clear_logs"}, {"args", json::object()}}.dump();
    const std::string inv = base_ + "invoke";
    // One above the real port, so this Host names the right address with the wrong port.
    const std::string other_port = "127.0.0.1:" + std::to_string(server_->port() + 1);
    const struct {
        const char* what;
        RequestParts request;
        unsigned status;
    } cases[] = {
        {"no secret", {.target = "/index.html", .host = host_}, 404},
        {"wrong secret", {.target = wrong + "index.html", .host = host_}, 404},
        {"secret cut short", {.target = shorter + "index.html", .host = host_}, 404},
        {"secret with more",
         {.target = "/" + base_.substr(1, 64) + "0/index.html", .host = host_},
         404},
        {"secret alone", {.target = base_.substr(0, base_.size() - 1), .host = host_}, 404},
        {"unknown file", {.target = base_ + "rules.json", .host = host_}, 404},
        {"the folder", {.target = base_, .host = host_}, 404},
        {"host by name",
         {.target = base_ + "index.html", .host = "localhost:" + host_.substr(10)},
         403},
        {"host with another port", {.target = base_ + "index.html", .host = other_port}, 403},
        {"no host", {.target = base_ + "index.html"}, 403},
        {"host twice",
         {.target = base_ + "index.html", .host = host_, .extra = "Host: " + host_ + "\r\n"},
         403},
        {"post from a named origin",
         {.method = "POST",
          .target = inv,
          .host = host_,
          .origin = "http://localhost:" + host_.substr(10),
          .body = call},
         403},
        {"post from an opaque origin",
         {.method = "POST", .target = inv, .host = host_, .origin = "null", .body = call},
         403},
        {"post without origin",
         {.method = "POST", .target = inv, .host = host_, .body = call},
         403},
        {"post under a wrong secret",
         {.method = "POST",
          .target = wrong + "invoke",
          .host = host_,
          .origin = origin_,
          .body = call},
         404},
        {"post with a foreign host",
         {.method = "POST", .target = inv, .host = other_port, .origin = origin_, .body = call},
         403},
        {"get of the call address", {.target = inv, .host = host_}, 405},
        {"post to a page",
         {.method = "POST",
          .target = base_ + "index.html",
          .host = host_,
          .origin = origin_,
          .body = call},
         405},
        {"body over the limit",
         {.method = "POST",
          .target = inv,
          .host = host_,
          .origin = origin_,
          .body =
              json{{"command", "clear_logs"}, {"args", {{"pad", std::string(5000, 'x')}}}}.dump()},
         413},
    };
    // Every refusal, whatever its status, still carries the policy header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = http_exchange(server_->port(), request_text(c.request));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Security-Policy"), POLICY);
    }

    // Bodies that are empty, not JSON, not an object, lack a string command, carry trailing bytes,
    // or hold invalid UTF-8; each must get 400.
    const char* malformed[] = {
        "",
        "{",
        "not json",
        "[\"clear_logs\", {}]",
        "{\"command\": 1, \"args\": {}}",
        "{\"args\": {}}",
        "{\"command\": \"clear_logs\", \"args\": {}} trailing",
        "{\"command\": \"\xff\", \"args\": {}}",
    };
    for (const char* body : malformed) {
        SCOPED_TRACE(body);
        const HttpReply reply = http_exchange(
            server_->port(),
            request_text(
                {.method = "POST", .target = inv, .host = host_, .origin = origin_, .body = body}));
        EXPECT_EQ(reply.status, 400u);
    }

    // Only a status other than 200 is required, since the server may also close the connection
    // without an answer, which gives status 0.
    const char* not_http[] = {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "GET\r\n\r\n",
                              "GET /index.html HTTP/9.9\r\n\r\n"};
    for (const char* bytes : not_http) {
        EXPECT_NE(http_exchange(server_->port(), bytes).status, 200u);
    }

    // No refused request reached the handler; the one valid call afterwards brings the count to
    // exactly 1.
    EXPECT_EQ(calls_.load(), 0);
    // Still serving after all of it.
    EXPECT_EQ(get("index.html").status, 200u);
    EXPECT_EQ(invoke(json{{"command", "clear_logs"}, {"args", json::object()}}).status, 200u);
    EXPECT_EQ(calls_.load(), 1);
}

TEST_F(PageServerTest, CallsRunOnTheMainThreadAndSettleWithTheAnswer) {
    const HttpReply done =
        invoke(json{{"command", "set_rule_running"}, {"args", {{"id", "x"}, {"running", true}}}});
    ASSERT_EQ(done.status, 200u);
    EXPECT_EQ(done.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        json::parse(done.message.body()),
        (json{{"ok",
               {{"command", "set_rule_running"}, {"args", {{"id", "x"}, {"running", true}}}}}}));
    EXPECT_TRUE(on_main_.load());
    // Arguments reach the command as given, an absent object as an empty one.
    EXPECT_EQ(json::parse(invoke(json{{"command", "app_logs"}}).message.body()),
              (json{{"ok", {{"command", "app_logs"}, {"args", json::object()}}}}));
    // Arguments given as an array pass through unchanged.
    EXPECT_EQ(json::parse(invoke(json{{"command", "app_logs"}, {"args", {1}}}).message.body()),
              (json{{"ok", {{"command", "app_logs"}, {"args", {1}}}}}));

    // A Responder given std::unexpected yields an error object, still with status 200.
    on_call = [](std::string_view command, const json&, desktop::Responder respond) {
        respond(std::unexpected("Command " + std::string(command) + " not found"));
    };
    const HttpReply refused = invoke(json{{"command", "App_Snapshot"}, {"args", json::object()}});
    ASSERT_EQ(refused.status, 200u);
    EXPECT_EQ(json::parse(refused.message.body()),
              (json{{"error", "Command App_Snapshot not found"}}));

    // A null result comes back as ok with null.
    on_call = [](std::string_view, const json&, desktop::Responder respond) { respond(nullptr); };
    EXPECT_EQ(json::parse(
                  invoke(json{{"command", "clear_logs"}, {"args", json::object()}}).message.body()),
              (json{{"ok", nullptr}}));
}

TEST_F(PageServerTest, AnswersFromOtherThreadsReachTheirOwnCalls) {
    std::mutex mutex;
    std::vector<std::pair<std::string, desktop::Responder>> held;
    std::promise<void> both_held;
    // Holds both responders without answering, so both requests stay open until the thread below
    // answers them.
    on_call = [&](std::string_view command, const json&, desktop::Responder respond) {
        std::lock_guard lock(mutex);
        held.emplace_back(std::string(command), std::move(respond));
        if (held.size() == 2) both_held.set_value();
    };
    auto first = std::async(std::launch::async, [&] {
        return invoke(json{{"command", "stop_all"}, {"args", json::object()}});
    });
    auto second = std::async(std::launch::async, [&] {
        return invoke(json{{"command", "service_action"}, {"args", {{"action", "start"}}}});
    });
    // Waiting for both calls to be held keeps held from changing while the answering thread walks
    // it.
    ASSERT_EQ(both_held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Answered in the other order, each from a thread of its own, the second one twice.
    std::thread([&] {
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            it->second(json(it->first + " done"));
        }
        // held.front() was answered last in the loop above; this second answer must change neither
        // reply.
        held.front().second(json("too late"));
    }).join();
    EXPECT_EQ(json::parse(first.get().message.body()), (json{{"ok", "stop_all done"}}));
    EXPECT_EQ(json::parse(second.get().message.body()), (json{{"ok", "service_action done"}}));
}

TEST_F(PageServerTest, MainThreadThatTakesNoTasksRefusesTheCall) {
    // From now on the server's post function returns false, and the call must get 503 without
    // reaching the handler.
    main_.refuse_posts();
    EXPECT_EQ(invoke(json{{"command", "clear_logs"}, {"args", json::object()}}).status, 503u);
    EXPECT_EQ(calls_.load(), 0);
}

TEST_F(PageServerTest, AnAnswerAfterTheServerStoppedGoesNowhere) {
    std::promise<desktop::Responder> held;
    on_call = [&](std::string_view, const json&, desktop::Responder respond) {
        held.set_value(std::move(respond));
    };
    auto pending = std::async(std::launch::async, [&] {
        return invoke(json{{"command", "stop_all"}, {"args", json::object()}});
    });
    auto future = held.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    desktop::Responder respond = future.get();
    // Stopping the server while a call is still held ends that connection.
    server_.reset();
    EXPECT_EQ(pending.get().status, 0u);  // the connection ended without an answer
    // The held Responder outlives the server, and calling it now reaches no connection.
    respond(json("late"));
}

TEST(PageBridge, IndexWithoutThePageScriptIsRefused) {
    // with_bridge_script refuses a page with no page script to place the bridge before, and start
    // fails when index.html is missing.
    EXPECT_FALSE(with_bridge_script("<html><head></head></html>"));
    PageContent content = test_content();
    content.assets.erase("/index.html");
    EXPECT_FALSE(PageServer::start(content, nullptr, nullptr));
}

}  // namespace
}  // namespace kavlion::webshell
