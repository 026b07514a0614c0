#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error_chain.hpp"
#include "desktop/invoke.hpp"

namespace kavlion::webshell {

// One file the page server answers with, already decompressed.
struct PageAsset {
    std::string content_type;
    std::string body;
};

struct PageContent {
    // The content-security policy sent with every answer, script hash included.
    std::string policy;
    // Keyed by path with a leading slash: "/index.html", "/app.js", "/styles.css".
    std::map<std::string, PageAsset, std::less<>> assets;
};

// Takes one command call of the page; the responder is called exactly once, on any thread.
using CommandHandler = std::function<void(
    std::string_view command, const nlohmann::ordered_json& args, desktop::Responder respond)>;

// Runs a task on the main thread (the thread of the shell's message loop); false when the main
// thread takes no more tasks.
using MainThreadPost = std::function<bool(std::function<void()>)>;

struct PageServerLimits {
    // A command call carries a rule at most; anything larger is refused unread.
    std::size_t max_body = 64 * 1024;
    // How long a connection may take to send one request.
    std::chrono::milliseconds request_timeout{30'000};
    // Pause before accepting again after a failed accept (descriptors exhausted, say).
    std::chrono::milliseconds accept_retry{100};
};

// The path of the bridge script inside the page's folder; the served index.html loads it
// before app.js.
inline constexpr std::string_view BRIDGE_SCRIPT_PATH = "/kavlion-bridge.js";

// Serves the page on 127.0.0.1 at a port the system picks, every address behind a secret
// chosen for this run, and carries the page's command calls to the main thread. Runs on a
// thread of its own; stopped and joined by the destructor.
class PageServer {
  public:
    static core::Result<std::unique_ptr<PageServer>> start(PageContent content,
                                                           CommandHandler handler,
                                                           MainThreadPost post,
                                                           PageServerLimits limits = {});
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT/SECRET/": the folder of every address the page may use.
    std::string base_url() const;
    // The start page: base_url() followed by "index.html".
    std::string page_url() const;

    struct Impl;

  private:
    explicit PageServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavlion::webshell
