/*
 * Tests the GTK/WebKit shell in this process: the config built from the embedded app context, the
 * window's size and icon, the content security policy, the bridge from page to command handler,
 * hiding on close and reshowing through the tray's D-Bus menu, quitting from the tray, a failing
 * setup, a screenshot, and the routing of GLib log messages. Most tests build a shell with make,
 * which pairs the real tray setup and window-event handler with a FakeCommands handler. They then
 * drive the GTK main loop themselves through pump_until, because loads, script results and bridge
 * replies all arrive as main-loop callbacks. eval and page_loaded build on pump_until. Fixture
 * tests skip when no X display can be had.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/tray.hpp"
#include "display.hpp"
#include "tray_bus.hpp"
#include "log/log.hpp"
#include "webshell/gtk_shell.hpp"
#include "webshell/glib_log.hpp"
#include "context/app_context.hpp"

namespace kavlion::webshell {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a missing file gives an empty string, so the comparison fails
// instead of crashing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

ShellConfig page_config() {
    return shell_config(context::generate_app_context(context::embedded_assets()));
}

// The program's window and policy around a few test files of our own.
ShellConfig config_with(std::map<std::string, std::string, std::less<>> files) {
    // Only the asset lookup is replaced; the window, policy and icon stay those of the embedded
    // context.
    ShellConfig config = page_config();
    // The map is moved into the lookup, so the config owns its files. Keys are matched as given,
    // leading '/' included; the transparent comparator lets find take the string_view directly.
    config.assets = [files = std::move(files)](std::string_view key)
        -> std::optional<context::DecodedAsset> {
        auto found = files.find(key);
        if (found == files.end()) return std::nullopt;
        // The type is chosen by suffix alone: ".js" is JavaScript and every other key, including
        // "/probe.js"'s page, is served as HTML.
        return context::DecodedAsset{.bytes = found->second,
                                     .mime_type = key.ends_with(".js") ? "text/javascript"
                                                                       : "text/html"};
    };
    return config;
}

// Runs the GTK main loop until the condition holds, for at most `limit`: long enough for a
// web process that starts on a loaded machine.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    // The deadline is checked only at the top of the loop, so the condition is always tried at
    // least once before a timeout.
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        // Rechecking after draining lets a met condition return at once; otherwise one more
        // non-blocking iteration and a 5 ms sleep keep the loop from spinning.
        if (condition()) return true;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Evaluates a script in the page and gives its value as JSON text.
std::string eval(GtkShell& shell, const std::string& script) {
    // The callback fills this struct through the data pointer, and eval pumps until done is set.
    struct Outcome {
        bool done = false;
        std::string json;
    } outcome;
    // Length -1 means a nul-terminated script; no world, source URI or cancellable is passed.
    webkit_web_view_evaluate_javascript(
        shell.web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                if (jsc_value_is_undefined(value)) {
                    // undefined has no JSON form, so it is spelled out; tests compare against
                    // "undefined" for scripts that were blocked.
                    out->json = "undefined";
                } else {
                    char* json = jsc_value_to_json(value, 0);
                    // A value that gives no JSON text reads as "null".
                    out->json = json ? json : "null";
                    g_free(json);
                }
                g_object_unref(value);
            } else {
                // The "error: " prefix keeps a failure from ever matching an expected JSON value.
                out->json = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    // On timeout the expectation fails naming the script, and json is whatever was set so far,
    // usually empty.
    EXPECT_TRUE(pump_until([&] { return outcome.done; })) << script;
    return outcome.json;
}

// Counts the finished loads of a view on the view itself, so that no watcher outlives it.
constexpr const char* FINISHED_LOADS = "kavlion-test-finished-loads";

// The count is kept as object data on the view. While absent it reads as a null pointer, which is
// 0, so any non-null value means at least one load finished.
void count_finished_loads(WebKitWebView* view) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         const int loads = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view),
                                                                             FINISHED_LOADS));
                         g_object_set_data(G_OBJECT(view), FINISHED_LOADS,
                                           GINT_TO_POINTER(loads + 1));
                     }),
                     nullptr);
}

// The view's first load has finished (its document's load event has run). Asking whether it
// is loading instead could answer before the load has begun.
bool page_loaded(GtkShell& shell) {
    // Both must hold: a counted finished load, and a document whose readyState is "complete".
    return pump_until([&] {
        return g_object_get_data(G_OBJECT(shell.web_view()), FINISHED_LOADS) != nullptr;
    }) && eval(shell, "document.readyState") == "\"complete\"";
}

// Calls of the page as the handler saw them, answered by a table of results.
struct FakeCommands {
    // Every call in arrival order, with its command name and arguments.
    std::vector<std::pair<std::string, ordered_json>> calls;
    // Canned answers by command; a command missing here is answered with JSON null.
    std::map<std::string, ordered_json> results;

    CommandHandler handler() {
        return [this](std::string_view command, const ordered_json& args,
                      desktop::Responder respond) {
            calls.emplace_back(std::string(command), args);
            // The error text becomes the page promise's rejection value, as the bridge test
            // checks.
            if (command == "fail") return respond(std::unexpected("规则不存在: x"));
            if (command == "later") {
                // Answered from another thread, as the commands that wait do.
                std::thread([respond = std::move(respond), args] { respond(args); }).detach();
                return;
            }
            auto found = results.find(std::string(command));
            respond(found == results.end() ? ordered_json() : found->second);
        };
    }
    bool called(const std::string& command) const {
        for (const auto& call : calls) {
            if (call.first == command) return true;
        }
        return false;
    }
};

class WebShell : public ::testing::Test {
protected:
    // Every fixture test needs a window, so it is skipped with the reason when no X display can be
    // had.
    void SetUp() override {
        std::string why;
        if (!testing::ensure_display(&why)) GTEST_SKIP() << "no X display for the window: " << why;
    }

    std::unique_ptr<GtkShell> make(ShellConfig config, FakeCommands& commands) {
        ShellParts parts;
        // Tray setup and window events use the real handlers; only invoke is faked.
        parts.setup = desktop::setup_tray;
        parts.invoke = commands.handler();
        parts.window_event_handlers.push_back(desktop::on_window_event);
        auto shell = GtkShell::create(std::move(parts), std::move(config));
        // On failure the full error chain is reported and null is returned, which callers stop on
        // with ASSERT_TRUE.
        EXPECT_TRUE(shell.has_value()) << (shell ? "" : shell.error().full());
        if (!shell) return nullptr;
        // The load has begun but cannot finish before the main loop runs again.
        count_finished_loads((*shell)->web_view());
        return std::move(*shell);
    }
};

TEST(ShellConfig, TakesTheContextsWindowPolicyIconAndAssets) {
    const context::AppContext app = context::generate_app_context(context::embedded_assets());
    const ShellConfig config = shell_config(app);
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.url, "index.html");
    EXPECT_EQ(config.content_security_policy, context::served_policy(app));
    // The policy allows scripts from the page's own origin plus at least one sha256 hash.
    EXPECT_NE(config.content_security_policy.find("script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(config.icon.width, 16u);
    // 1024 bytes is 16 × 16 pixels at 4 bytes of RGBA each.
    EXPECT_EQ(config.icon.rgba.size(), 1024u);
    for (const char* name : {"index.html", "app.js", "styles.css"}) {
        // Asset keys carry a leading '/', and each served file must equal its source under ui/
        // byte for byte.
        auto asset = config.assets(std::string("/") + name);
        ASSERT_TRUE(asset) << name;
        EXPECT_EQ(asset->bytes, read_file(std::string(KAVLION_SOURCE_DIR "/ui/") + name));
    }
    EXPECT_FALSE(config.assets("/missing.js"));
}

TEST_F(WebShell, WindowOpensWithItsSizeTitleAndPage) {
    FakeCommands commands;
    auto shell = make(page_config(), commands);
    ASSERT_TRUE(shell);
    GtkWindow* window = shell->gtk_window();
    ASSERT_TRUE(window);
    EXPECT_STREQ(gtk_window_get_title(window), "Kavlion");
    ASSERT_TRUE(page_loaded(*shell));
    int width = 0, height = 0;
    // The window reaches its size only after the main loop runs, so it is polled for 1180×720.
    ASSERT_TRUE(pump_until([&] {
        gtk_window_get_size(window, &width, &height);
        return width == 1180 && height == 720;
    })) << width << "x" << height;
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    // Centred on a 1600×1000 screen gives x 210 and y 140, with 40 pixels allowed either way.
    EXPECT_NEAR(x, (1600 - 1180) / 2, 40);
    EXPECT_NEAR(y, (1000 - 720) / 2, 40);
    EXPECT_TRUE(gtk_window_get_icon(window));

    // The page's title comes from the embedded index.html, and its script found the bridge at
    // once: its first calls reached the handler.
    EXPECT_EQ(eval(*shell, "document.title"), "\"Kavlion\"");
    // app_snapshot is one of the first calls the real page script makes.
    EXPECT_TRUE(pump_until([&] { return commands.called("app_snapshot"); }));

    // Smaller than the minimum is not granted: the window takes the size it is given, and
    // that is no smaller than the minimum.
    gtk_window_resize(window, 500, 300);
    // It waits until the size changes at all, then checks that it went no lower than 980×600.
    EXPECT_TRUE(pump_until([&] {
        gtk_window_get_size(window, &width, &height);
        return width != 1180 || height != 720;
    })) << "the window kept its size";
    EXPECT_GE(width, 980);
    EXPECT_GE(height, 600);
}

TEST_F(WebShell, PolicyBlocksInlineScriptsAndKeepsInlineStyles) {
    FakeCommands commands;
    auto config = config_with({
        {"/index.html",
         "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script src=\"probe.js\"></script>"
         "</head><body><div id=\"styled\" style=\"color: rgb(1, 2, 3)\">x</div>"
         "<script>window.inlineRan = true;</script>"
         "<img id=\"pic\" src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">"
         "<button id=\"b\" onclick=\"window.handlerRan = true\">b</button></body></html>"},
        {"/probe.js",
         "window.probeRan = true;"
         "window.bridgeAtStart = typeof (window.kavlion && window.kavlion.invoke);"},
    });
    auto shell = make(std::move(config), commands);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(page_loaded(*shell));
    // The external script ran and already saw the bridge as a function, while the inline script
    // and the onclick handler below were blocked and the inline style still applied.
    EXPECT_EQ(eval(*shell, "window.probeRan"), "true");
    EXPECT_EQ(eval(*shell, "window.bridgeAtStart"), "\"function\"");
    EXPECT_EQ(eval(*shell, "window.inlineRan"), "undefined");
    EXPECT_EQ(eval(*shell, "getComputedStyle(document.getElementById('styled')).color"),
              "\"rgb(1, 2, 3)\"");
    EXPECT_EQ(eval(*shell, "document.getElementById('b').click(); window.handlerRan"),
              "undefined");
    // A page outside the embedded origin is never loaded into the view.
    eval(*shell, "location.href = 'http://127.0.0.1:9/'; 1");
    // An always-false condition just runs the main loop for 300 ms, giving the navigation time to
    // be refused.
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_STREQ(webkit_web_view_get_uri(shell->web_view()), "kavlion://localhost/index.html");
    // A missing asset is a 404, not a crash.
    EXPECT_EQ(eval(*shell, "window.status404 = null; fetch('nothing.js').then(r => window.status404 "
                           "= r.status); 1"),
              "1");
    // fetch settles asynchronously, so the page's variable is polled until the status arrives.
    EXPECT_TRUE(pump_until([&] { return eval(*shell, "window.status404") == "404"; }));
}

TEST_F(WebShell, BridgeCallsReachTheHandlerAndSettleThePromise) {
    FakeCommands commands;
    // The keys are given in the order z then a, which is not sorted, so the page's result shows
    // whether key order survives the bridge.
    commands.results["ping"] = ordered_json{{"z", 1}, {"a", "中文"}};
    auto shell = make(config_with({{"/index.html", "<!DOCTYPE html><p>bridge</p>"}}), commands);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(page_loaded(*shell));
    // keep returns a resolve and a reject handler, spread into then; each call records either ok
    // or err under its own key.
    eval(*shell,
         "window.out = {};"
         "const keep = (k) => [(v) => { window.out[k] = { ok: v }; },"
         "                     (e) => { window.out[k] = { err: e }; }];"
         "window.kavlion.invoke('ping', { n: 1 }).then(...keep('ping'));"
         "window.kavlion.invoke('fail', {}).then(...keep('fail'));"
         "window.kavlion.invoke('later', { id: 'x', list: [1, 2] }).then(...keep('later'));"
         "window.kavlion.invoke('ping').then(...keep('noargs')); 1");
    // Four keys means every promise has settled, including the one answered from another thread.
    ASSERT_TRUE(pump_until([&] {
        return eval(*shell, "Object.keys(window.out).length") == "4";
    }));
    // Compared as the page sees them (the page keeps the key order of the answer).
    EXPECT_EQ(eval(*shell, "JSON.stringify([out.ping, out.fail, out.later, out.noargs])"),
              R"("[{\"ok\":{\"z\":1,\"a\":\"中文\"}},)"
              R"({\"err\":\"规则不存在: x\"},)"  // the rejection value is the text
              R"({\"ok\":{\"id\":\"x\",\"list\":[1,2]}},)"
              R"({\"ok\":{\"z\":1,\"a\":\"中文\"}}]")");
    ASSERT_GE(commands.calls.size(), 4u);
    EXPECT_EQ(commands.calls[0].first, "ping");
    EXPECT_EQ(commands.calls[0].second, (ordered_json{{"n", 1}}));
    // A call made without arguments reaches the handler as an empty object, not null.
    EXPECT_EQ(commands.calls[3].second, ordered_json::object());
}

TEST_F(WebShell, CloseHidesTheWindowAndTheTrayShowsItAgain) {
    FakeCommands commands;
    auto shell = make(config_with({{"/index.html", "<!DOCTYPE html><p id=p>page</p>"}}), commands);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(page_loaded(*shell));
    GtkWindow* window = shell->gtk_window();
    // Marks the page so the reshown window can be shown to hold the same document.
    eval(*shell, "document.getElementById('p').textContent = 'typed'; window.mark = 7; 1");

    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    EXPECT_EQ(shell->gtk_window(), window);  // hidden, not destroyed
    EXPECT_TRUE(shell->window("main"));

    // The tray as a status-notifier host sees it on the session bus; choosing "显示窗口" there
    // brings the window back.
    std::atomic<bool> done = false;
    std::optional<testing::TrayOnBus> tray;
    std::string why;
    bool clicked = false;
    // find_tray and click_tray_item block on D-Bus calls to this very process, whose tray answers
    // only while this thread runs the main loop, so they run on another thread.
    std::thread host([&] {
        tray = testing::find_tray(testing::own_bus_name(), &why);
        if (tray) clicked = testing::click_tray_item(*tray, "显示窗口", &why);
        done = true;
    });
    pump_until([&] { return done.load(); });
    host.join();
    ASSERT_TRUE(tray) << why;
    EXPECT_EQ(tray->title, "Kavlion - 端口转发");
    // icon_name is a file path, and its image is read from disk to check that it is 16×16.
    EXPECT_TRUE(tray->icon_name.ends_with("/kavlion-tray.png")) << tray->icon_name;
    int icon_width = 0, icon_height = 0;
    EXPECT_TRUE(gdk_pixbuf_get_file_info(tray->icon_name.c_str(), &icon_width, &icon_height));
    EXPECT_EQ(icon_width, 16);
    EXPECT_EQ(icon_height, 16);
    ASSERT_EQ(tray->items.size(), 2u);
    EXPECT_EQ(tray->items[0].second, "显示窗口");
    EXPECT_EQ(tray->items[1].second, "退出");
    ASSERT_TRUE(clicked) << why;
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }));
    EXPECT_EQ(eval(*shell, "window.mark"), "7");
    EXPECT_EQ(eval(*shell, "document.getElementById('p').textContent"), "\"typed\"");
    // "显示窗口" on a shown window leaves it shown.
    ASSERT_TRUE(shell->choose_tray_item("show"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_FALSE(shell->requested_exit());
}

TEST_F(WebShell, QuitFromTheTrayEndsTheProcessWithCodeZero) {
    // The threadsafe style re-executes the test binary and runs only this test in the child,
    // instead of forking a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeCommands commands;
            ShellParts parts;
            parts.setup = [](desktop::Shell& shell) -> core::Result<void> {
                auto tray = desktop::setup_tray(shell);
                // 200 ms after setup a one-shot timer chooses "quit" on the shell that setup was
                // given.
                g_timeout_add(
                    200,
                    [](gpointer self) -> gboolean {
                        static_cast<GtkShell*>(self)->choose_tray_item("quit");
                        return G_SOURCE_REMOVE;
                    },
                    &shell);
                // Returning setup_tray's result keeps a tray failure failing the setup.
                return tray;
            };
            parts.invoke = commands.handler();
            core::ErrorChain error =
                run_shell(std::move(parts), config_with({{"/index.html", "<p>q</p>"}}));
            std::fprintf(stderr, "run returned: %s\n", error.full().c_str());
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WebShell, FailingSetupEndsTheRunAndDropsTheState) {
    FakeCommands commands;
    auto state = std::make_shared<int>(1);
    // The weak pointer shows whether the run released the state it was handed.
    std::weak_ptr<int> watch = state;
    ShellParts parts;
    parts.state = std::move(state);
    parts.setup = [](desktop::Shell&) -> core::Result<void> { return core::fail("托盘失败"); };
    core::ErrorChain error = run_shell(std::move(parts), config_with({}));
    // The setup's error comes back from run_shell with its text unchanged.
    EXPECT_EQ(error.full(), "托盘失败");
    EXPECT_TRUE(watch.expired());
}

TEST_F(WebShell, RunningWindowScreenshot) {
    FakeCommands commands;
    auto rule = [](const char* id, const char* name, const char* protocol, const char* listen,
                   const char* target, const char* status, int active, int total) {
        // Byte counts grow with total_conns, so each rule shows different traffic.
        return ordered_json{{"id", id},
                            {"name", name},
                            {"protocol", protocol},
                            {"listen", listen},
                            {"target", target},
                            {"enabled", true},
                            {"status", status},
                            {"error", nullptr},
                            {"stats",
                             {{"active_conns", active},
                              {"total_conns", total},
                              {"bytes_in", 1048576 * total},
                              {"bytes_out", 52428 * total},
                              {"last_error", nullptr}}}};
    };
    // The snapshot and log lines are what the real page fetches and renders.
    commands.results["app_snapshot"] = ordered_json{
        {"rules",
         {rule("6f1c0f4e-1d55-4a36-9a55-0d6b1a3c2e01", "网页服务", "TCP", "127.0.0.1:8080",
               "192.0.2.10:80", "running", 3, 42),
          rule("6f1c0f4e-1d55-4a36-9a55-0d6b1a3c2e02", "DNS 转发", "UDP", "0.0.0.0:5353",
               "192.0.2.53:53", "running", 1, 7),
          rule("6f1c0f4e-1d55-4a36-9a55-0d6b1a3c2e03", "远程桌面", "TCP+UDP", "0.0.0.0:13389",
               "192.0.2.20:3389", "stopped", 0, 0)}},
        {"service_status", "NotInstalled"},
        {"service_active", false},
        {"is_admin", false},
        {"config_dir", "/opt/kavlion"}};
    commands.results["app_logs"] =
        ordered_json::array({"2026-01-01T08:00:00.000000Z  INFO 规则 网页服务 已启动"});
    auto shell = make(page_config(), commands);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(page_loaded(*shell));
    ASSERT_TRUE(pump_until([&] {
        // The first rule's name in the page text shows the snapshot was rendered.
        return eval(*shell, "document.body.innerText.includes('网页服务')") == "true";
    }));
    // Gives the page another half second of main-loop time before it is drawn.
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    // The window draws itself into an image, as it would on the screen.
    GtkWidget* window = GTK_WIDGET(shell->gtk_window());
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    // The image is the window's allocated size; only the PNG write status is checked.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    const std::string path = KAVLION_BINARY_DIR "/webshell-window.png";
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(surface);
}

TEST_F(WebShell, GlibMessagesReachOurLogAtTheirLevels) {
    // Records each event as its level and its message, with every field appended as " name=value".
    struct Capture : log::Destination {
        std::mutex mutex;
        std::vector<std::pair<log::Level, std::string>> events;
        void write(const log::Event& event) override {
            std::lock_guard lock(mutex);
            std::string text(event.message);
            for (const log::Field& field : event.fields) {
                text += " ";
                text += field.name;
                text += "=";
                text += field.value;
            }
            events.emplace_back(event.level, text);
        }
    };
    auto capture = std::make_shared<Capture>();
    log::install(capture);
    route_glib_log();
    g_log("Gtk", G_LOG_LEVEL_WARNING, "careful %d", 1);
    g_log("WebKit", G_LOG_LEVEL_CRITICAL, "broken");
    g_log("GLib", G_LOG_LEVEL_MESSAGE, "note");
    g_log("GLib", G_LOG_LEVEL_DEBUG, "chatter");
    // Uninstalled before the events are read, so no later message lands in the capture.
    log::install(nullptr);
    std::lock_guard lock(capture->mutex);
    // Three events: warning maps to Warn, critical to Error and message to Info, the domain
    // arrives as a field, and the debug message does not reach the destination.
    ASSERT_EQ(capture->events.size(), 3u);
    EXPECT_EQ(capture->events[0], std::make_pair(log::Level::Warn, std::string("careful 1 domain=Gtk")));
    EXPECT_EQ(capture->events[1], std::make_pair(log::Level::Error, std::string("broken domain=WebKit")));
    EXPECT_EQ(capture->events[2], std::make_pair(log::Level::Info, std::string("note domain=GLib")));
}

}  // namespace
}  // namespace kavlion::webshell
