#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The tests' side of the page server: requests written out as bytes, so that a test can send
// exactly the headers it means (none, twice, foreign); answers read by Beast's parser.
struct HttpReply {
    unsigned status = 0;  // 0: the connection ended without an answer
    boost::beast::http::response<boost::beast::http::string_body> message;
    std::string header(std::string_view name) const { return std::string(message[name]); }
};

inline HttpReply http_exchange(std::uint16_t port, std::string_view request,
                               std::chrono::seconds limit = std::chrono::seconds(10)) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    boost::beast::error_code ec;
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return {};
    net::write(socket, net::buffer(request.data(), request.size()), ec);
    HttpReply reply;
    boost::beast::flat_buffer buffer;
    bool read_ok = false;
    http::async_read(socket, buffer, reply.message,
                     [&](boost::beast::error_code read_ec, std::size_t) { read_ok = !read_ec; });
    io.run_for(limit);
    if (read_ok) reply.status = reply.message.result_int();
    return reply;
}

struct RequestParts {
    std::string method = "GET";
    std::string target;
    std::string host;    // empty: no Host line
    std::string origin;  // empty: no Origin line
    std::string body;
    std::string extra;  // further header lines, each ending in \r\n
};

inline std::string request_text(const RequestParts& r) {
    std::string text = r.method + " " + r.target + " HTTP/1.1\r\n";
    if (!r.host.empty()) text += "Host: " + r.host + "\r\n";
    if (!r.origin.empty()) text += "Origin: " + r.origin + "\r\n";
    text += r.extra;
    if (r.method == "POST") {
        text +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\n";
    }
    text += "Connection: close\r\n\r\n" + r.body;
    return text;
}
