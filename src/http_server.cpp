// The loopback HTTP/1.1 server on Boost.Beast. Every connection runs on a
// thread of its own with an io_context of its own, so closing the server is a
// thread-safe stop() of each, and no read or write ever has a time limit.
//
// Asio comes first: on Windows it must precede anything that pulls <windows.h>.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_server.hpp"
#include "log.hpp"

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace castrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// After an error answer the rest of what the client sends is read and thrown
// away up to this much, so that closing does not reset the connection before
// the client has read the answer.
constexpr std::size_t drainLimit = 1 << 20;

#if defined(_WIN32)
// Sockets are inheritable by default on Windows; children must not get them.
void keepFromChildren(SOCKET s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(s)), HANDLE_FLAG_INHERIT, 0);
}
#endif

bool safeHeader(const std::string& name, const std::string& value) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !name.empty() &&
           std::none_of(name.begin(), name.end(), [&](char c) { return bad(c) || c == ':' || c == ' '; }) &&
           std::none_of(value.begin(), value.end(), bad);
}

bool isParseError(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

HttpResponse plainAnswer(int status, const char* text) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = text;
    return r;
}

class Connection {
public:
    explicit Connection(const Handler& handler) : handler_(handler) {}

    asio::io_context ioc;
    std::optional<tcp::socket> socket;
    std::thread thread;
    std::atomic<bool> done{false};

    void run() {
        try {
            readNext();
            ioc.run();
        } catch (const std::exception& e) {
            logLine(std::string("http: connection dropped: ") + e.what());
        } catch (...) {
            logLine("http: connection dropped");
        }
        finish();
        done.store(true, std::memory_order_release);
    }

    // Any thread: the connection ends at once, mid-request or idle.
    void stop() { ioc.stop(); }

private:
    void readNext() {
        parser_.emplace();  // the parser's own header and body limits
        http::async_read_header(*socket, buf_, *parser_,
                                [this](beast::error_code ec, std::size_t) { onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return onReadError(ec);
        auto& req = parser_->get();
        if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
            interim_.emplace(http::status::continue_, req.version());
            http::async_write(*socket, *interim_, [this](beast::error_code ec2, std::size_t) {
                if (!ec2) readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(*socket, buf_, *parser_,
                         [this](beast::error_code ec, std::size_t) { onRequest(ec); });
    }

    void onRequest(beast::error_code ec) {
        if (ec) return onReadError(ec);
        auto& m = parser_->get();
        HttpRequest req;
        req.method = std::string(m.method_string());
        req.target = std::string(m.target());
        // More than one Host is no host at all.
        auto hosts = m.equal_range(http::field::host);
        if (std::distance(hosts.first, hosts.second) == 1) req.host = std::string(hosts.first->value());
        if (auto o = m.find(http::field::origin); o != m.end()) {
            req.hasOrigin = true;
            req.origin = std::string(o->value());
        }
        req.body = std::move(m.body());
        bool keepAlive = m.keep_alive();
        bool head = m.method() == http::verb::head;
        unsigned version = m.version();

        HttpResponse r;
        try {
            r = handler_(req);
        } catch (const std::exception& e) {
            logLine(std::string("http: panic serving ") + req.method + " " + req.target + ": " + e.what());
            r = plainAnswer(500, "500 Internal Server Error\n");
            keepAlive = false;
        } catch (...) {
            logLine("http: panic serving " + req.method + " " + req.target);
            r = plainAnswer(500, "500 Internal Server Error\n");
            keepAlive = false;
        }
        respond(std::move(r), version, keepAlive, head || r.headOnly, false);
    }

    void onReadError(beast::error_code ec) {
        // A clean close between requests, a close in the middle of one, or a
        // failing socket: nothing to answer.
        if (!isParseError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message)
            return;
        HttpResponse r = ec == http::error::header_limit ? plainAnswer(431, "431 Request Header Fields Too Large")
                         : ec == http::error::body_limit ? plainAnswer(413, "413 Request Entity Too Large")
                                                         : plainAnswer(400, "400 Bad Request");
        respond(std::move(r), 11, false, false, true);
    }

    void respond(HttpResponse r, unsigned version, bool keepAlive, bool headOnly, bool thenDrain) {
        res_.emplace();
        res_->version(version == 10 ? 10 : 11);
        res_->result(r.status >= 100 && r.status <= 999 ? unsigned(r.status) : 500u);
        for (auto& [name, value] : r.headers)
            if (safeHeader(name, value)) res_->insert(name, value);
        res_->body() = std::move(r.body);
        res_->content_length(res_->body().size());
        res_->keep_alive(keepAlive);
        auto written = [this, keepAlive, thenDrain, after = std::move(r.afterWrite)](beast::error_code ec,
                                                                                  std::size_t) {
            if (after) after();
            if (ec) return;
            if (keepAlive) return readNext();
            beast::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_send, ignored);
            if (thenDrain) drain();
        };
        if (headOnly) {
            serializer_.emplace(*res_);
            http::async_write_header(*socket, *serializer_, written);
        } else {
            http::async_write(*socket, *res_, written);
        }
    }

    void drain() {
        socket->async_read_some(asio::buffer(sink_), [this](beast::error_code ec, std::size_t n) {
            drained_ += n;
            if (!ec && drained_ < drainLimit) drain();
        });
    }

    void finish() {
        beast::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        // Run until the cancelled operations have completed, while the buffers
        // they refer to live; a poll could return before they arrive.
        ioc.restart();
        ioc.run();
    }

    const Handler& handler_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::empty_body>> interim_;
    std::optional<http::response<http::string_body>> res_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::array<char, 8192> sink_{};
    std::size_t drained_ = 0;
};

class BeastServer final : public HttpServer {
public:
    bool open(std::int64_t port, std::string& err) {
        std::string where = "127.0.0.1:" + std::to_string(port);
        if (port < 0 || port > 65535) {
            err = "listen tcp: address " + std::to_string(port) + ": invalid port";
            return false;
        }
        beast::error_code ec;
        if (!openSocket(ec)) {
            err = "listen tcp " + where + ": socket: " + ec.message();
            return false;
        }
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
        if (ec) {
            err = "listen tcp " + where + ": bind: " + ec.message();
            return false;
        }
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            err = "listen tcp " + where + ": listen: " + ec.message();
            return false;
        }
        port_ = acceptor_.local_endpoint(ec).port();
        return true;
    }

    ~BeastServer() override {
        close();
        std::list<std::unique_ptr<Connection>> all;
        {
            std::lock_guard lock(mu_);
            all.swap(conns_);
        }
        for (auto& c : all) c->thread.join();
    }

    void serve(Handler handler) override {
        {
            std::lock_guard lock(mu_);
            if (closed_ || serving_) return;
            serving_ = true;
            handler_ = std::move(handler);
        }
        acceptNext();
        try {
            ioc_.run();
        } catch (const std::exception& e) {
            logLine(std::string("http: Serve: ") + e.what());
        }
        std::list<std::unique_ptr<Connection>> all;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            for (auto& c : conns_) c->stop();
            all.swap(conns_);
        }
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        // Run until the cancelled accept and timer have completed; on Windows
        // the accept refers to the pending connection's io_context.
        ioc_.restart();
        ioc_.run();
        for (auto& c : all) c->thread.join();
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        for (auto& c : conns_) c->stop();
        if (serving_) {
            ioc_.stop();  // serve closes the listener on its own thread
        } else {
            beast::error_code ignored;
            acceptor_.close(ignored);
        }
    }

    std::uint16_t port() const override { return port_; }

private:
    bool openSocket(beast::error_code& ec) {
#if defined(_WIN32)
        acceptor_.open(tcp::v4(), ec);
        if (ec) return false;
        keepFromChildren(acceptor_.native_handle());
        // No SO_REUSEADDR here: on Windows it would let a second instance
        // bind the port that the first one holds.
#else
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ec = beast::error_code(errno, boost::system::system_category());
            return false;
        }
        acceptor_.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return false;
        }
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        // accept4 below must never block the accepting thread.
        if (!ec) acceptor_.native_non_blocking(true, ec);
        if (ec) return false;
#endif
        return true;
    }

    bool isClosed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

#if defined(_WIN32)
    void acceptNext() {
        if (isClosed()) return;  // a connection that raced the close
        try {
            pending_ = std::make_unique<Connection>(handler_);
        } catch (const std::exception& e) {
            return retryLater(e.what());
        }
        acceptor_.async_accept(pending_->ioc, [this](beast::error_code ec, tcp::socket s) {
            if (ec) return onAcceptError(ec);
            keepFromChildren(s.native_handle());
            pending_->socket.emplace(std::move(s));
            startConnection(std::move(pending_));
            acceptNext();
        });
    }

    void onAcceptError(beast::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset)
            return acceptNext();
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory)
            return retryLater(ec.message());
        logLine("http: Accept error: " + ec.message());  // serving ends
    }
#else
    void acceptNext() {
        if (isClosed()) return;  // a connection that raced the close
        acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
            if (ec) {
                if (ec != asio::error::operation_aborted) logLine("http: Accept error: " + ec.message());
                return;
            }
            onAcceptable();
        });
    }

    void onAcceptable() {
        // accept4 makes the socket close-on-exec from its first moment.
        int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
                return acceptNext();
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
                return retryLater(std::strerror(e));
            logLine(std::string("http: Accept error: ") + std::strerror(e));  // serving ends
            return;
        }
        // A connection's own io_context needs descriptors too; when there
        // are none left, the connection is refused and accepting goes on.
        std::unique_ptr<Connection> c;
        try {
            c = std::make_unique<Connection>(handler_);
            c->socket.emplace(c->ioc);
            c->socket->assign(tcp::v4(), fd);
        } catch (const std::exception& e) {
            ::close(fd);
            return retryLater(e.what());
        }
        startConnection(std::move(c));
        acceptNext();
    }
#endif

    // Out of descriptors or memory: wait a little longer each time, then go on.
    void retryLater(const std::string& why) {
        retryDelay_ = retryDelay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(retryDelay_ * 2, 1s);
        logLine("http: Accept error: " + why + "; retrying in " + std::to_string(retryDelay_.count()) + "ms");
        retry_.expires_after(retryDelay_);
        retry_.async_wait([this](beast::error_code ec) {
            if (!ec) acceptNext();
        });
    }

    void startConnection(std::unique_ptr<Connection> c) {
        retryDelay_ = 0ms;
        std::list<std::unique_ptr<Connection>> finished;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            for (auto it = conns_.begin(); it != conns_.end();) {
                auto next = std::next(it);
                if ((*it)->done.load(std::memory_order_acquire)) finished.splice(finished.end(), conns_, it);
                it = next;
            }
            Connection* raw = c.get();
            try {
                raw->thread = std::thread([raw] { raw->run(); });
            } catch (const std::exception& e) {
                logLine(std::string("http: cannot serve a connection: ") + e.what());
                return;
            }
            conns_.push_back(std::move(c));
        }
        // Their work is over; joining only collects them.
        for (auto& f : finished) f->thread.join();
    }

#if defined(_WIN32)
    // Declared before ioc_ so that it outlives any accept still queued there.
    std::unique_ptr<Connection> pending_;
#endif
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    asio::steady_timer retry_{ioc_};
    std::chrono::milliseconds retryDelay_{0};
    Handler handler_;
    std::mutex mu_;
    bool closed_ = false;
    bool serving_ = false;
    std::list<std::unique_ptr<Connection>> conns_;
    std::uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<HttpServer> HttpServer::bind(std::int64_t port, std::string& err) {
    auto s = std::make_unique<BeastServer>();
    if (!s->open(port, err)) return nullptr;
    return s;
}

}  // namespace castrel
