#include "control/page_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>

namespace castrel::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool isOurState(std::string_view body) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.get_object();
    auto is = [&](std::string_view name, boost::json::kind k) {
        auto* m = o.if_contains(name);
        return m && m->kind() == k;
    };
    using K = boost::json::kind;
    if (!is("dests", K::array) || !is("inPortTaken", K::bool_) || !is("listening", K::bool_) || !is("key", K::string) ||
        !is("version", K::string) || !is("server", K::string))
        return false;
    const auto& server = o.at("server").get_string();
    return std::string_view(server).rfind("rtmp://127.0.0.1:", 0) == 0;
}

namespace {

struct Probe {
    asio::io_context io;
    tcp::socket socket{io};
    asio::steady_timer timer{io};
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::response_parser<http::string_body> parser;
    bool connected = false;
    PortHolder result = PortHolder::nobody;
};

}  // namespace

PortHolder probePort(std::int64_t port, std::chrono::milliseconds timeout) {
    if (port < 1 || port > 65535) return PortHolder::nobody;
    auto p = std::make_unique<Probe>();
    p->parser.body_limit(1 << 20);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    p->request = {http::verb::get, "/api/state", 11};
    p->request.set(http::field::host, host);
    p->request.set(http::field::connection, "close");
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    Probe& s = *p;
    s.timer.expires_after(timeout);
    s.timer.async_wait([&s](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        s.socket.close(ignored);
    });
    s.socket.async_connect(at, [&s](boost::system::error_code ec) {
        if (ec) {
            s.timer.cancel();
            return;
        }
        s.connected = true;
        s.result = PortHolder::other;
        http::async_write(s.socket, s.request, [&s](boost::system::error_code ec, std::size_t) {
            if (ec) {
                s.timer.cancel();
                return;
            }
            http::async_read(s.socket, s.buffer, s.parser, [&s](boost::system::error_code ec, std::size_t) {
                s.timer.cancel();
                if (ec) return;
                const auto& res = s.parser.get();
                if (res.result() == http::status::ok && isOurState(res.body())) s.result = PortHolder::ours;
            });
        });
    });
    s.io.run();
    return s.result;
}

}  // namespace castrel::control
