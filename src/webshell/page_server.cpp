#include "webshell/page_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "log/log.hpp"
#include "webshell/page_bridge.hpp"
#include "webshell/page_secret.hpp"

// The HTTP side is Boost.Beast over Boost.Asio (both header-only from Debian's Boost): a
// maintained parser with header and body limits, so no HTTP text is parsed by hand here.
namespace kavlion::webshell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "kavlion::webshell";
constexpr std::string_view INVOKE_NAME = "invoke";

// Lets answers that arrive from other threads reach the server's thread while it runs, and
// drops them once the server has stopped.
struct AnswerGate {
    std::mutex mutex;
    net::io_context* context = nullptr;
};

}  // namespace

class Session;

struct PageServer::Impl {
    net::io_context context;  // first member: destroyed last, after every socket
    tcp::acceptor acceptor{context};
    net::steady_timer accept_pause{context};
    std::string secret;
    std::string host;    // "127.0.0.1:PORT", the only Host accepted
    std::string origin;  // "http://127.0.0.1:PORT", the only Origin a POST may carry
    std::uint16_t port = 0;
    PageContent content;
    CommandHandler handler;
    MainThreadPost post;
    PageServerLimits limits;
    std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();
    // Connections waiting for a command's answer; touched on the server's thread only.
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> waiting;
    std::uint64_t next_call = 0;
    std::thread thread;

    void accept();
    void deliver(std::uint64_t call, desktop::InvokeAnswer answer);
};

namespace {

using Response = http::response<http::string_body>;

Response make_response(const PageServer::Impl& server, http::status status,
                       std::string_view content_type, std::string body, unsigned version) {
    Response res{status, version};
    res.set(http::field::content_type, content_type);
    res.set("Content-Security-Policy", server.content.policy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// The one value of a header that must occur exactly once; nullopt when absent or repeated.
std::optional<std::string_view> single_field(const http::fields& fields, http::field name) {
    const auto range = fields.equal_range(name);
    if (range.first == range.second || std::next(range.first) != range.second) {
        return std::nullopt;
    }
    return range.first->value();
}

std::string answer_body(const desktop::InvokeAnswer& answer) {
    json reply = json::object();
    if (answer) {
        reply["ok"] = *answer;
    } else {
        reply["error"] = answer.error();
    }
    // Texts that are not valid UTF-8 (a system message, say) still make an answer.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(PageServer::Impl& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)) {}

    void read() {
        parser_.emplace();
        parser_->body_limit(server_.limits.max_body);
        parser_->header_limit(16 * 1024);
        stream_.expires_after(server_.limits.request_timeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void answer(const desktop::InvokeAnswer& answer) {
        send(make_response(server_, http::status::ok, "application/json; charset=utf-8",
                           answer_body(answer), version_),
             keep_alive_);
    }

  private:
    void on_read(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
        if (ec == http::error::header_limit) {
            return refuse(http::status::request_header_fields_too_large);
        }
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted) {
            return close();
        }
        if (ec) {
            // A message that is not HTTP, or a peer that reset: answer what can be answered.
            if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
                return refuse(http::status::bad_request);
            }
            return close();
        }
        http::request<http::string_body> req = parser_->release();
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        handle(req);
    }

    void handle(http::request<http::string_body>& req) {
        // A foreign Host means a page of another name reached us through a rebound address.
        if (single_field(req, http::field::host) != server_.host) {
            return refuse(http::status::forbidden);
        }
        const auto name = file_name(req.target());
        if (!name) return refuse(http::status::not_found);

        if (*name == INVOKE_NAME) {
            if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed);
            if (single_field(req, http::field::origin) != server_.origin) {
                return refuse(http::status::forbidden);
            }
            return invoke(req.body());
        }
        if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed);
        const auto asset = server_.content.assets.find(*name);
        if (asset == server_.content.assets.end()) return refuse(http::status::not_found);
        send(make_response(server_, http::status::ok, asset->second.content_type,
                           asset->second.body, version_),
             keep_alive_);
    }

    // The path after "/SECRET" ("/index.html"; "invoke" for the bridge's calls), once the
    // secret matched; a query is ignored. nullopt without the right secret.
    std::optional<std::string> file_name(std::string_view target) const {
        if (target.empty() || target.front() != '/') return std::nullopt;
        target.remove_prefix(1);
        const auto slash = target.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        if (!same_secret(target.substr(0, slash), server_.secret)) return std::nullopt;
        std::string_view rest = target.substr(slash);
        rest = rest.substr(0, rest.find('?'));
        if (rest == "/invoke") return std::string(INVOKE_NAME);
        return std::string(rest);
    }

    void invoke(const std::string& body) {
        json call = json::parse(body, nullptr, false);
        if (call.is_discarded() || !call.is_object() || !call.contains("command") ||
            !call["command"].is_string()) {
            return refuse(http::status::bad_request);
        }
        // Arguments as the page gave them; the commands check their own (as on Linux).
        json args = call.contains("args") ? std::move(call["args"]) : json::object();
        const std::uint64_t id = server_.next_call++;
        server_.waiting.emplace(id, shared_from_this());
        stream_.expires_never();  // some commands wait long (an elevated run, say)

        desktop::Responder respond = [gate = server_.gate, server = &server_,
                                      id](desktop::InvokeAnswer answer) {
            std::lock_guard lock(gate->mutex);
            if (gate->context == nullptr) return;  // stopped: nobody waits any more
            net::post(*gate->context, [server, id, answer = std::move(answer)]() mutable {
                server->deliver(id, std::move(answer));
            });
        };
        auto task = [handler = server_.handler, command = call["command"].get<std::string>(),
                     args = std::move(args), respond = std::move(respond)]() mutable {
            handler(command, args, std::move(respond));
        };
        if (!server_.post(std::move(task))) {
            server_.waiting.erase(id);
            refuse(http::status::service_unavailable);
        }
    }

    void refuse(http::status status) {
        send(make_response(server_, status, "text/plain; charset=utf-8",
                           std::string(http::obsolete_reason(status)), version_),
             false);
    }

    void send(Response res, bool keep_alive) {
        res.keep_alive(keep_alive);
        auto message = std::make_shared<Response>(std::move(res));
        stream_.expires_after(server_.limits.request_timeout);
        http::async_write(
            stream_, *message,
            [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
                if (ec || !keep_alive) return self->close();
                self->read();
            });
    }

    // Ends our side, then reads and drops what the peer still sends until it closes too:
    // closing with unread data would reset the connection and could cost the peer our last
    // answer (a refusal of an oversized body, say).
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(server_.limits.request_timeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(discard_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > MAX_DRAIN) {
                                        beast::error_code ignored;
                                        self->stream_.socket().close(ignored);
                                        return;
                                    }
                                    self->drain();
                                });
    }

    static constexpr std::size_t MAX_DRAIN = 1024 * 1024;

    PageServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    std::array<char, 4096> discard_{};
    std::size_t drained_ = 0;
};

void PageServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: wait a little instead of spinning on the failure.
            log::warn(LOG_TARGET, "页面服务接受连接失败: {}", ec.message());
            accept_pause.expires_after(limits.accept_retry);
            accept_pause.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        std::make_shared<Session>(*this, std::move(socket))->read();
        accept();
    });
}

void PageServer::Impl::deliver(std::uint64_t call, desktop::InvokeAnswer answer) {
    const auto it = waiting.find(call);
    if (it == waiting.end()) return;  // answered before: only the first answer counts
    const std::shared_ptr<Session> session = std::move(it->second);
    waiting.erase(it);
    session->answer(answer);
}

core::Result<std::unique_ptr<PageServer>> PageServer::start(PageContent content,
                                                            CommandHandler handler,
                                                            MainThreadPost post,
                                                            PageServerLimits limits) {
    auto impl = std::make_unique<Impl>();
    auto secret = make_page_secret();
    if (!secret) return std::unexpected(std::move(secret.error()));
    impl->secret = std::move(*secret);

    const auto index = content.assets.find("/index.html");
    if (index == content.assets.end()) return core::fail("页面资源中没有 /index.html");
    auto html = with_bridge_script(index->second.body);
    if (!html) return std::unexpected(std::move(html.error()));
    index->second.body = std::move(*html);
    content.assets.insert_or_assign(std::string(BRIDGE_SCRIPT_PATH),
                                    PageAsset{.content_type = "text/javascript; charset=utf-8",
                                              .body = std::string(bridge_script())});
    impl->content = std::move(content);
    impl->handler = std::move(handler);
    impl->post = std::move(post);
    impl->limits = limits;

    beast::error_code ec;
    const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(loopback.protocol(), ec);
    if (!ec) impl->acceptor.bind(loopback, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return core::fail(fmt::format("页面服务无法监听 127.0.0.1: {}", ec.message()));
    impl->port = impl->acceptor.local_endpoint().port();
    impl->host = fmt::format("127.0.0.1:{}", impl->port);
    impl->origin = "http://" + impl->host;
    impl->gate->context = &impl->context;

    impl->accept();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->context.run(); });
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
    {
        std::lock_guard lock(impl_->gate->mutex);
        impl_->gate->context = nullptr;
    }
    impl_->context.stop();
    impl_->thread.join();
    // Sessions go before the context that their sockets belong to.
    impl_->waiting.clear();
}

std::uint16_t PageServer::port() const {
    return impl_->port;
}

std::string PageServer::base_url() const {
    return fmt::format("http://{}/{}/", impl_->host, impl_->secret);
}

std::string PageServer::page_url() const {
    return base_url() + "index.html";
}

}  // namespace kavlion::webshell
