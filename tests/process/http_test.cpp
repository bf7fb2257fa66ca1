// The real HTTP server on a free loopback port, spoken to over plain sockets.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "control/api.hpp"
#include "control/http_server.hpp"
#include "control/page.hpp"
#include "control/page_probe.hpp"
#include "platform/files.hpp"
#include "support/log.hpp"
#include "../support/scratch.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#endif

using castrel::test::PrivateConfigHome;
using castrel::test::PrivateDataHome;
using castrel::test::TempDir;

using namespace castrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 10s;  // a deadline for every read, so a fault fails instead of hanging

struct Response {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A raw HTTP client: writes bytes as given, reads responses with deadlines.
class Client {
public:
    explicit Client(std::uint16_t port) { socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void shutdownSend() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

    // One response; a HEAD response carries no body whatever its Content-Length says.
    std::optional<Response> read(bool head = false) {
        auto end = fill([&] { return buf_.find("\r\n\r\n") != std::string::npos; });
        if (!end) return std::nullopt;
        std::size_t headEnd = buf_.find("\r\n\r\n");
        std::string headText = buf_.substr(0, headEnd);
        buf_.erase(0, headEnd + 4);

        Response r;
        std::size_t lineEnd = headText.find("\r\n");
        std::string statusLine = headText.substr(0, lineEnd);
        if (statusLine.size() < 12) return std::nullopt;
        r.status = std::stoi(statusLine.substr(9, 3));
        std::size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
        while (pos < headText.size()) {
            std::size_t e = headText.find("\r\n", pos);
            if (e == std::string::npos) e = headText.size();
            std::string line = headText.substr(pos, e - pos);
            auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(lower(line.substr(0, colon)), value);
            pos = e + 2;
        }
        if (r.status == 100) return r;
        std::size_t length = r.headers.count("content-length") ? std::stoul(r.header("content-length")) : 0;
        if (head) length = 0;
        if (!fill([&] { return buf_.size() >= length; })) return std::nullopt;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // True when the server closes its side (nothing more arrives) before the deadline.
    bool closedByServer() {
        fill([] { return false; });
        return eof_;
    }
    const std::string& pending() const { return buf_; }
    std::uint16_t localPort() const { return socket_.local_endpoint().port(); }
    // Closing then resets the connection instead of ending it cleanly.
    void resetOnClose() { socket_.set_option(asio::socket_base::linger(true, 0)); }
#if !defined(_WIN32)
    void keepFromChildren() { ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC); }
#endif

private:
    // Reads until done() holds, the peer closes, or the deadline passes.
    template <class Done>
    bool fill(Done done) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (eof_) return false;
            std::array<char, 65536> chunk;
            boost::system::error_code ec;
            std::size_t n = 0;
            bool completed = false;
            socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t k) {
                ec = e, n = k, completed = true;
            });
            ioc_.restart();
            ioc_.run_until(deadline);
            if (!completed) {
                socket_.cancel();
                ioc_.restart();
                ioc_.run();
                return false;
            }
            buf_.append(chunk.data(), n);
            if (ec) eof_ = true;
        }
        return true;
    }

    asio::io_context ioc_;
    tcp::socket socket_{ioc_};
    std::string buf_;
    bool eof_ = false;
};

std::string request(const std::string& method, const std::string& target, std::uint16_t port,
                    const std::string& body = "", const std::string& extra = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// What every answer carries, the server's own 400, 414 and 431 included.
void expectSecurityHeaders(const Response& r) {
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin");
    EXPECT_EQ(r.header("cache-control"), "no-store");
}

// The server with the control API, serving on its own thread.
class Http : public ::testing::Test {
protected:
    void SetUp() override {
        app.saver.path = (tmp.path() / "config.json").string();
        app.cfg.inPort = 1940;
        app.cfg.inKey = "inkey";
        std::string err;
        server = HttpServer::bind(0, err, limits);
        ASSERT_TRUE(server) << err;
        port = server->port();
        app.cfg.httpPort = port;
        serving = std::async(std::launch::async,
                             [this, h = handler(), g = guard(port), a = admission()] { server->serve(h, g, a); });
    }
    virtual Handler handler() { return routes(app, port); }
    virtual Admission admission() { return nullptr; }
    void TearDown() override {
        if (server) server->close();
        if (serving.valid()) {
            ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready) << "serve did not return after close";
        }
    }

    // A fresh connection for one exchange.
    std::optional<Response> exchange(const std::string& bytes, bool head = false) {
        Client c(port);
        c.send(bytes);
        return c.read(head);
    }
    bool stillServing() {
        auto r = exchange(request("GET", "/api/state", port));
        return r && r->status == 200;
    }

    HttpLimits limits;
    TempDir tmp{"http"};
    PrivateDataHome dataHome{tmp.path()};
    PrivateConfigHome configHome{tmp.path()};
    App app;
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::future<void> serving;
};

// ---- the API over the wire ----------------------------------------------------------

// Quitting fires the token an interrupt fires, but only once the answer is
// out: the page must learn that the program ended, not lose its connection.
TEST_F(Http, QuitAnswersThenFiresTheTokenThatClosesTheServer) {
    auto watcher = std::async(std::launch::async, [this] {
        app.ctx.wait();
        server->close();
    });
    Client c(port);
    c.send(request("POST", "/api/quit", port, "", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << "no answer before the server closed";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    ASSERT_EQ(watcher.wait_for(kWait), std::future_status::ready) << "the token never fired";
    EXPECT_TRUE(app.ctx.fired());
    ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready) << "serve did not return";
    EXPECT_TRUE(c.closedByServer());
}

TEST_F(Http, RoutesOverTheWire) {
    auto d = std::make_shared<Dest>();
    d->settings.id = "d1";
    d->settings.name = "n";
    d->settings.url = "rtmp://x";
    app.cfg.dests.emplace({d});
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const struct {
        std::string what, bytes;
        int status;
        std::string contentType, location, allow;
    } cases[] = {
        {"page", request("GET", "/", port), 200, "text/html; charset=utf-8", "", ""},
        {"state", request("GET", "/api/state", port), 200, "application/json", "", ""},
        {"save", request("POST", "/api/dest", port, R"({"name":"a","url":"rtmp://b"})", own), 200, "application/json",
         "", ""},
        {"action", request("POST", "/api/dest/d1/stop", port), 200, "application/json", "", ""},
        {"bulk", request("POST", "/api/all/stop", port, "", own), 200, "application/json", "", ""},
        {"redirect", request("POST", "/api//all/start?a=b", port), 301, "", "/api/all/start?a=b", ""},
        {"not found", request("GET", "/index.html", port), 404, "text/plain; charset=utf-8", "", ""},
        {"not allowed", request("GET", "/api/dest", port), 405, "text/plain; charset=utf-8", "", "POST"},
        {"foreign origin GET", request("GET", "/api/state", port, "", "Origin: http://evil.example\r\n"), 200,
         "application/json", "", ""},
        {"foreign origin POST", request("POST", "/api/all/start", port, "", "Origin: http://evil.example\r\n"), 403,
         "application/json", "", ""},
        {"null origin", request("POST", "/api/all/start", port, "", "Origin: null\r\n"), 403, "application/json", "",
         ""},
        {"rebound host", "GET /api/state HTTP/1.1\r\nHost: rebind.evil.example:" + std::to_string(port) + "\r\n\r\n",
         403, "application/json", "", ""},
        {"no host", "GET /api/state HTTP/1.1\r\n\r\n", 403, "application/json", "", ""},
        {"two hosts",
         "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
         403, "application/json", "", ""},
        {"absolute target", "GET http://localhost:" + std::to_string(port) + "/api/state HTTP/1.1\r\nHost: x\r\n\r\n",
         200, "application/json", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = exchange(c.bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->header("content-type"), c.contentType);
        EXPECT_EQ(r->header("location"), c.location);
        EXPECT_EQ(r->header("allow"), c.allow);
        EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
        // No answer may be framed by another page or read as another type.
        EXPECT_EQ(r->header("x-frame-options"), "DENY");
        EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
        EXPECT_NE(r->header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
        if (c.contentType == "application/json") {
            EXPECT_EQ(r->header("cache-control"), "no-store");
        }
    }
    EXPECT_EQ(app.cfg.dests->size(), 2u);
}

TEST_F(Http, KeepAliveAndHeadWithoutBody) {
    Client c(port);
    c.send(request("GET", "/", port));
    auto page = c.read();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, controlPage());
    EXPECT_EQ(page->header("cache-control"), "no-store");

    c.send(request("HEAD", "/", port));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::to_string(controlPage().size()));
    // Had any body bytes come, they would stand in front of the next status line.
    c.send(request("HEAD", "/nowhere", port));
    auto missing = c.read(true);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    c.send(request("GET", "/api/state", port));
    auto state = c.read();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->body.front(), '{');
    EXPECT_NE(state->body.find("\"dests\":["), std::string::npos);
    EXPECT_TRUE(c.pending().empty());
}

TEST_F(Http, PipelinedRequestsAnsweredInOrder) {
    Client c(port);
    c.send(request("GET", "/api/state", port) + request("GET", "/nowhere", port) +
           request("POST", "/api/all/stop", port));
    auto a = c.read(), b = c.read(), d = c.read();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body, "{\"ok\":true}\n");
}

TEST_F(Http, ConnectionCloseAndHttp10) {
    {
        Client c(port);
        c.send(request("GET", "/api/state", port, "", "Connection: close\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(c.closedByServer());
    }
    {
        Client c(port);
        c.send("GET /api/state HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(c.closedByServer());
    }
}

// "100 Continue" asks for the body: only a request the Host check and the
// origin guard let through gets it; the others are refused on their head.
TEST_F(Http, ExpectContinueOnlyAfterTheChecks) {
    const std::string body = R"({"name":"a","url":"rtmp://b"})";
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const struct {
        std::string what, host, origin;
        bool continued;
        int status;
    } cases[] = {
        {"own origin", own, "http://" + own, true, 200},
        {"no origin", own, "", true, 200},
        {"foreign origin", own, "http://evil.example", false, 403},
        {"rebound host", "evil.example:" + std::to_string(port), "", false, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send("POST /api/dest HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                    (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") +
                    "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        auto first = client.read();
        ASSERT_TRUE(first);
        if (c.continued) {
            EXPECT_EQ(first->status, 100);
            client.send(body);
            auto r = client.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << r->body;
        } else {
            EXPECT_EQ(first->status, c.status) << "refused before any 100 Continue";
            EXPECT_EQ(first->body, "{\"error\":\"Nguồn không hợp lệ\"}\n");
            EXPECT_TRUE(client.closedByServer());
        }
    }
    ASSERT_TRUE(app.cfg.dests.has_value());
    EXPECT_EQ(app.cfg.dests->size(), 2u) << "only the two that passed were saved";
}

// ---- bad input ---------------------------------------------------------------------------

// n chunks of size bytes each, then the last chunk.
std::string chunks(int n, std::size_t size) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", size);
    std::string out;
    for (int i = 0; i < n; ++i) out += head + std::string(size, ' ') + "\r\n";
    return out + "0\r\n\r\n";
}

// A request whose body's end cannot be told (a Transfer-Encoding other than
// one "chunked" coding) is refused like any malformed one: what follows it
// could pass for a request of its own, so nothing sent behind it runs.
TEST_F(Http, BadRequestsAreAnsweredAndClosed) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string behind = request("POST", "/api/dest", port, R"({"name":"a","url":"rtmp://b"})");
    auto framed = [&](const std::string& version, const std::string& fields) {
        return "POST /api/all/stop HTTP/" + version + "\r\n" + host + fields + "\r\n5\r\nhello\r\n0\r\n\r\n" + behind;
    };
    const struct {
        std::string what, bytes;
        int status;
    } cases[] = {
        {"garbage line", "GARBAGE\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9.9\r\n" + host + "\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n") + host + "\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400},
        {"bad content length", "POST /api/dest HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", 400},
        {"head over 1 MiB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
        {"content length past 64 bits",
         "POST /api/dest HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        {"gzip", framed("1.1", "Transfer-Encoding: gzip\r\n"), 400},
        {"identity", framed("1.1", "Transfer-Encoding: identity\r\n"), 400},
        {"gzip, then chunked", framed("1.1", "Transfer-Encoding: gzip, chunked\r\n"), 400},
        {"chunked twice in one field", framed("1.1", "Transfer-Encoding: chunked, chunked\r\n"), 400},
        {"chunked in two fields", framed("1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
        {"chunked, then gzip", framed("1.1", "Transfer-Encoding: chunked, gzip\r\n"), 400},
        {"chunked from HTTP/1.0", framed("1.0", "Transfer-Encoding: chunked\r\n"), 400},
        {"chunked and a length", framed("1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
        {"an empty coding", framed("1.1", "Transfer-Encoding: \r\n"), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send(c.bytes);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        expectSecurityHeaders(*r);
        EXPECT_TRUE(client.closedByServer()) << "no answer for what came behind: " << client.pending();
        EXPECT_TRUE(stillServing());
    }
    EXPECT_FALSE(app.cfg.dests.has_value()) << "neither a refused request nor one behind it ran";

    // One "chunked", in any case and with spaces around it, is read as usual
    // and the request behind it runs.
    Client client(port);
    client.send(framed("1.1", "Transfer-Encoding:  Chunked \r\n"));
    auto first = client.read(), second = client.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(app.cfg.dests.has_value() && app.cfg.dests->size() == 1);
}

// A path that is not clean is answered with a redirect that carries it back:
// however long it is, the answer is one the server can build, and serving
// goes on.
TEST_F(Http, LongTargetsAreAnsweredAndServingGoesOn) {
    const struct {
        std::string what, target;
        int status;
        std::size_t locationSize;  // 0: none
    } cases[] = {
        {"70,000-byte unclean path", "//" + std::string(70000, 'a'), 414, 0},
        {"just over the limit", "/" + std::string(16 * 1024, 'a'), 414, 0},
        {"at the limit, unclean", "//" + std::string(16 * 1024 - 2, 'a'), 301, 16 * 1024 - 1},
        // Every backslash is escaped: three bytes in the Location for one.
        {"backslashes at the limit", "/./" + std::string(16 * 1024 - 3, '\\'), 301, 1 + 3 * (16 * 1024 - 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send(request("GET", c.target, port));
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("location").size(), c.locationSize);
        if (c.status == 414) {
            expectSecurityHeaders(*r);
            EXPECT_TRUE(client.closedByServer());
        }
        EXPECT_TRUE(stillServing());
    }
}

TEST_F(Http, ShortBodyThenCloseChangesNothing) {
    {
        Client c(port);
        c.send("POST /api/dest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Length: 100\r\n\r\n{\"name\":\"a\",\"url\":\"rtmp://b\"}");
        c.shutdownSend();
        EXPECT_TRUE(c.closedByServer());
        EXPECT_TRUE(c.pending().empty()) << "nothing is answered to a request that never ended";
    }
    EXPECT_TRUE(stillServing());
    EXPECT_FALSE(app.cfg.dests.has_value());
    EXPECT_FALSE(fs::exists(app.saver.path));
}

TEST_F(Http, InvalidUtf8InPathAndJson) {
    auto path = exchange(request("GET", "/\xFF\xFE/%C3", port));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->status, 404);
    auto action = exchange(request("POST", "/api/dest/\xC3\x28/start", port));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->status, 404);
    auto json =
        exchange(request("POST", "/api/dest", port, "{\"name\":\"\xC3\x28\xFF\",\"url\":\"rtmp://\xED\xA0\x80\"}"));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200) << json->body;
    ASSERT_TRUE(app.cfg.dests.has_value());
    auto state = exchange(request("GET", "/api/state", port));
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("\"name\":\"\xEF\xBF\xBD(\xEF\xBF\xBD\""), std::string::npos) << state->body;
    EXPECT_TRUE(stillServing());
}

// ---- concurrency and closing ------------------------------------------------------------

TEST_F(Http, OtherClientsServedWhileOneWaits) {
    Client idle(port);  // connected, never sends
    Client partial(port);
    partial.send("POST /api/dest HTTP/1.1\r\nHost: 127.0.0.1:");  // half a request
    std::unique_lock held(app.mu);                                // a state request now waits for the App mutex
    Client waiting(port);
    waiting.send(request("GET", "/api/state", port));
    auto page = exchange(request("GET", "/", port));  // the page takes no lock
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    held.unlock();
    auto state = waiting.read();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
}

TEST_F(Http, CloseEndsServeWithConnectionsOpen) {
    Client idle(port);
    Client partial(port);
    partial.send("POST /api/dest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: 10\r\n\r\n{");
    Client kept(port);
    kept.send(request("GET", "/api/state", port));
    ASSERT_TRUE(kept.read());
    ASSERT_TRUE(stillServing());

    server->close();
    ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(partial.closedByServer());
    EXPECT_TRUE(kept.closedByServer());

    // the port is free again
    std::string err;
    auto again = HttpServer::bind(port, err);
    EXPECT_TRUE(again) << err;
}

TEST_F(Http, ManyConnectionsComeAndGo) {
    // finished connection threads are collected while the server runs
    for (int i = 0; i < 200; ++i) {
        auto r = exchange(request("GET", "/api/state", port, "", "Connection: close\r\n"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&] {
            Client c(port);
            for (int i = 0; i < 25; ++i) {
                c.send(request("GET", "/api/state", port));
                auto r = c.read();
                if (r && r->status == 200) ++ok;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 200);
}

// ---- limits of heads and bodies ------------------------------------------------------

TEST_F(Http, HeadsUpToOneMebibyte) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string manyCookies;
    for (int i = 0; i < 90; ++i)
        manyCookies += "Cookie: c" + std::to_string(i) + "=" + std::string(10000, 'v') + "\r\n";
    const struct {
        std::string what, bytes;
        int status;
    } cases[] = {
        {"9000-byte path", "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 404},
        {"600 KiB cookie",
         "GET /api/state HTTP/1.1\r\n" + host + "Cookie: a=" + std::string(600 * 1024, 'c') + "\r\n\r\n", 200},
        {"900 KB of cookies", "GET /api/state HTTP/1.1\r\n" + host + manyCookies + "\r\n", 200},
        {"long Origin on a POST",
         "POST /api/all/stop HTTP/1.1\r\n" + host + "Origin: http://" + std::string(100000, 'o') +
             "\r\nContent-Length: 0\r\n\r\n",
         403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send(c.bytes);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // still the same connection
        client.send(request("GET", "/api/state", port));
        auto next = client.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
}

TEST_F(Http, BodiesOverTheLimitsGetTheApisAnswers) {
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string invalid = "{\"error\":\"Dữ liệu không hợp lệ\"}\n";
    const std::string bigName = R"({"name":")" + std::string(70000, 'n') + R"(","url":"rtmp://b"})";
    const std::string small = R"({"name":"a","url":"rtmp://b"})";
    auto chunked = [&](const std::string& target) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + own +
               "Transfer-Encoding: chunked\r\n\r\n" + chunks(20, 0x10000);
    };
    const struct {
        std::string what, bytes;
        int status;
        std::string body;  // empty: not compared
    } cases[] = {
        {"save of 70 KB", request("POST", "/api/dest", port, bigName, own), 400, invalid},
        {"save of 300 KB", request("POST", "/api/dest", port, bigName + std::string(230000, ' '), own), 400, invalid},
        {"valid object, then 300 KB", request("POST", "/api/dest", port, small + std::string(300000, 'x'), own), 200,
         ""},
        {"chunked save of 1.3 MB", chunked("/api/dest"), 400, invalid},
        {"action with 300 KB", request("POST", "/api/all/stop", port, std::string(300000, 'x'), own), 200,
         "{\"ok\":true}\n"},
        {"chunked action of 1.3 MB", chunked("/api/all/stop"), 200, "{\"ok\":true}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send(c.bytes);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->header("content-type"), "application/json");
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body);
        }
    }
    ASSERT_TRUE(app.cfg.dests.has_value());
    EXPECT_EQ(app.cfg.dests->size(), 1u) << "only the valid object was saved";
}

TEST_F(Http, LongBodyIsAnsweredBeforeItEnds) {
    // The answer is known from the body's first bytes; the rest need not come.
    Client c(port);
    c.send("POST /api/dest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 50000000\r\n\r\n" + std::string(300000, '['));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(stillServing());
}

// ---- time and number of connections ------------------------------------------------------

class HttpTight : public Http {
protected:
    HttpTight() {
        limits.idle = 300ms;
        limits.maxConnections = 4;
    }
};

TEST_F(HttpTight, WaitingConnectionsEndAtTheLimit) {
    Client idle(port);
    Client kept(port);
    kept.send(request("GET", "/api/state", port));
    ASSERT_TRUE(kept.read());
    Client slowHead(port);
    // A byte every 50 ms: the head as a whole has the limit, not each read.
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const std::string head = request("GET", "/api/state", port, "", "X-Pad: " + std::string(1000, 'p') + "\r\n");
        for (std::size_t i = 0; i < head.size() && !stop; ++i) {
            try {
                slowHead.send(head.substr(i, 1));
            } catch (const std::exception&) {
                return;  // closed by the server
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(kept.closedByServer());
    EXPECT_TRUE(slowHead.closedByServer());
    stop = true;
    dribble.join();
    EXPECT_TRUE(slowHead.pending().empty()) << "a head cut short is not answered";
}

TEST_F(HttpTight, RequestsBeingReadOrAnsweredAreNotCut) {
    // A body that comes slowly.
    Client slowBody(port);
    const std::string body = R"({"name":"a","url":"rtmp://b"})";
    slowBody.send("POST /api/dest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n{");
    // An answer that waits for the App mutex.
    std::unique_lock held(app.mu);
    Client waiting(port);
    waiting.send(request("GET", "/api/state", port));
    std::this_thread::sleep_for(limits.idle * 3);  // well past the limit
    held.unlock();
    auto state = waiting.read();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    slowBody.send(body.substr(1));
    auto saved = slowBody.read();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
}

// Only the number is tight: idle ones must not end by their own time limit while the
// test still needs them, however slow the machine.
class HttpCrowded : public Http {
protected:
    HttpCrowded() { limits.maxConnections = 4; }

    // A client has its answer before the server's thread learns that the
    // write is done; the order at the bound is the server's, so the test
    // waits for what the server has seen.
    Handler handler() override {
        return [this, h = routes(app, port)](const HttpRequest& req) {
            HttpResponse r = h(req);
            r.afterWrite = [this, then = std::move(r.afterWrite)] {
                if (then) then();
                std::lock_guard lock(mu_);
                ++written_;
                writtenChanged_.notify_all();
            };
            return r;
        };
    }
    bool answersWritten(int n) {
        std::unique_lock lock(mu_);
        return writtenChanged_.wait_for(lock, kWait, [&] { return written_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable writtenChanged_;
    int written_ = 0;
};

TEST_F(HttpCrowded, AtTheBoundTheOldestWaitingConnectionGoes) {
    Client reading(port);  // oldest of all, but reading a body
    reading.send("POST /api/all/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: 2\r\n\r\n{");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        idle.back()->send(request("GET", "/api/state", port));
        ASSERT_TRUE(idle.back()->read());  // enrolled in this order
        ASSERT_TRUE(answersWritten(i + 1));
    }
    // A fifth: the first idle one makes room.
    auto r = exchange(request("GET", "/api/state", port, "", "Connection: close\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(idle[0]->closedByServer());
    reading.send("}");
    auto done = reading.read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    for (int i = 1; i < 3; ++i) {
        idle[i]->send(request("GET", "/api/state", port));
        auto again = idle[i]->read();
        ASSERT_TRUE(again) << i;
        EXPECT_EQ(again->status, 200);
    }
}

// ---- after the answer ----------------------------------------------------------------------

TEST(HttpAfterWrite, RunsOnceAfterTheAnswerWhetherSentOrNot) {
    std::string err;
    auto server = HttpServer::bind(0, err);
    ASSERT_TRUE(server) << err;
    std::atomic<int> runs{0};
    std::promise<void> ran;
    std::promise<void> clientGone;
    auto gone = clientGone.get_future().share();
    auto serving = std::async(std::launch::async, [&] {
        server->serve([&](const HttpRequest& req) {
            HttpResponse r;
            if (req.target == "/lost") {
                gone.wait();
                r.body = std::string(32 << 20, 'x');  // more than the socket buffers hold
            } else {
                r.body = "hello";
            }
            r.afterWrite = [&runs, &ran, lost = req.target == "/lost"] {
                if (++runs == 1 || lost) ran.set_value();
            };
            return r;
        });
    });
    {
        Client c(server->port());
        c.send(request("GET", "/sent", server->port()));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "hello");
        ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(runs.load(), 1);
    }
    ran = std::promise<void>();
    {
        Client c(server->port());
        c.send(request("GET", "/lost", server->port()));
        c.resetOnClose();
    }
    clientGone.set_value();
    ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(runs.load(), 2);
    server->close();
    ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(runs.load(), 2);
}

// ---- answers that fail -------------------------------------------------------------------

// Whatever a handler gives or throws, its connection gets a short answer and
// the server goes on serving the others.
TEST(HttpFailures, AnAnswerThatCannotBeMadeEndsOnlyItsConnection) {
    std::string err;
    auto server = HttpServer::bind(0, err);
    ASSERT_TRUE(server) << err;
    auto serving = std::async(std::launch::async, [&] {
        server->serve([](const HttpRequest& req) {
            HttpResponse r;
            r.body = "fine";
            if (req.target == "/huge-field") r.headers.emplace_back("X-Echo", std::string(70000, 'e'));
            if (req.target == "/throws") throw std::runtime_error("handler failed");
            if (req.target == "/throws-after") r.afterWrite = [] { throw std::runtime_error("after failed"); };
            if (req.target == "/change") r.headers.emplace_back("X-Echo", std::string(70000, 'e'));
            return r;
        });
    });
    const struct {
        std::string what, method, target;
        int status;
    } cases[] = {
        {"a header field over the library's limit", "GET", "/huge-field", 500},
        {"the same from a change", "POST", "/change", 500},
        {"a handler that throws", "GET", "/throws", 500},
        {"a handler that throws from a change", "POST", "/throws", 500},
        {"an afterWrite that throws", "GET", "/throws-after", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server->port());
        client.send(request(c.method, c.target, server->port()));
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        Client next(server->port());
        next.send(request("GET", "/", server->port()));
        auto fine = next.read();
        ASSERT_TRUE(fine) << "serving ended";
        EXPECT_EQ(fine->body, "fine");
    }
    EXPECT_NE(serving.wait_for(0s), std::future_status::ready) << "serve ended";
    server->close();
    ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
}

// ---- time limits of a request's phases -----------------------------------------------------

class HttpShortPhases : public Http {
protected:
    HttpShortPhases() {
        limits.body = 300ms;
        limits.write = 300ms;
    }
};

TEST_F(HttpShortPhases, ABodyThatNeverEndsIsCut) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const struct {
        std::string what, bytes;
        bool continued;
    } cases[] = {
        {"half a body", "POST /api/dest HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"name\"", false},
        {"no body after 100 Continue",
         "POST /api/dest HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n", true},
        {"a chunked body without its last chunk",
         "POST /api/all/stop HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send(c.bytes);
        if (c.continued) {
            auto interim = client.read();
            ASSERT_TRUE(interim);
            EXPECT_EQ(interim->status, 100);
        }
        EXPECT_TRUE(client.closedByServer());
        EXPECT_TRUE(client.pending().empty()) << "a request cut short is not answered";
    }
    EXPECT_FALSE(app.cfg.dests.has_value());
    EXPECT_TRUE(stillServing());
}

// A client that sends requests but never reads the answers: the write that
// cannot go on ends at its limit, and with it the connection.
TEST_F(HttpShortPhases, AnAnswerNobodyReadsIsCut) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string page = request("GET", "/", port);
    std::string many;
    for (int i = 0; i < 64; ++i) many += page;
    boost::system::error_code ec;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // Writes until the server, blocked on its own write, stops reading and
    // then closes: only its write limit can end this before the deadline.
    std::function<void()> more = [&] {
        asio::async_write(s, asio::buffer(many), [&](boost::system::error_code e, std::size_t) {
            ec = e;
            if (!e) more();
        });
    };
    more();
    ioc.run_until(deadline);
    EXPECT_TRUE(ec) << "the server kept the connection";
    EXPECT_TRUE(stillServing());
}

TEST_F(HttpShortPhases, TheHandlersOwnTimeIsNotLimited) {
    std::unique_lock held(app.mu);  // the state waits for the App mutex
    Client waiting(port);
    waiting.send(request("GET", "/api/state", port));
    Client change(port);
    change.send(request("POST", "/api/all/stop", port));
    // The page, which takes no lock, is answered meanwhile.
    ASSERT_TRUE(exchange(request("GET", "/", port)));
    std::this_thread::sleep_for(limits.write * 3);  // well past every phase's limit
    held.unlock();
    auto state = waiting.read();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    auto stopped = change.read();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200);
}

// ---- stopping and the bound ---------------------------------------------------------------

// A wait for a connection that completed just as the listener closed is no
// failure of the listener: quitting under load logs no accept error.
TEST(HttpStop, ClosingUnderConnectionLoadLogsNoAcceptError) {
    TempDir tmp{"http-stop"};
    const std::string log = tmp.file("app.log");
    ASSERT_TRUE(logToFile(log));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string err;
        auto server = HttpServer::bind(0, err);
        ASSERT_TRUE(server) << err;
        const auto port = server->port();
        std::atomic<int> answered{0};
        std::promise<void> busy;
        auto serving = std::async(std::launch::async, [&] {
            server->serve([&](const HttpRequest&) {
                if (++answered == 50) busy.set_value();
                return HttpResponse{};
            });
        });
        std::atomic<bool> stop{false};
        std::vector<std::thread> load;
        for (int t = 0; t < 4; ++t)
            load.emplace_back([&] {
                const std::string req = request("GET", "/", port, "", "Connection: close\r\n");
                while (!stop) {
                    try {
                        asio::io_context ioc;
                        tcp::socket s(ioc);
                        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
                        asio::write(s, asio::buffer(req));
                    } catch (const std::exception&) {
                        // refused once the listener has gone
                    }
                }
            });
        ASSERT_EQ(busy.get_future().wait_for(kWait), std::future_status::ready);
        server->close();
        EXPECT_EQ(serving.wait_for(kWait), std::future_status::ready);
        stop = true;
        for (auto& t : load) t.join();
    }
    auto text = castrel::platform::readFile(log);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("Accept error"), std::string::npos) << *text;
    EXPECT_EQ(text->find("http: "), std::string::npos) << *text;
}

TEST(HttpBound, HalfOfTheDescriptorsLeftWithinFourAnd128) {
    const struct {
        std::optional<std::size_t> left;
        std::size_t bound;
    } cases[] = {
        {std::nullopt, 128}, {0, 4}, {7, 4}, {50, 25}, {256, 128}, {1000000, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left ? std::to_string(*c.left) : "no limit");
        EXPECT_EQ(connectionBound(c.left), c.bound);
    }
}

// ---- binding ------------------------------------------------------------------------------

TEST(HttpBind, ReportsTheSystemsReason) {
    std::string err;
    auto first = HttpServer::bind(0, err);
    ASSERT_TRUE(first) << err;
    auto second = HttpServer::bind(first->port(), err);
    EXPECT_FALSE(second);
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(first->port())), std::string::npos) << err;
    EXPECT_NE(err.find("bind: "), std::string::npos) << err;
    EXPECT_GT(err.size(), err.find("bind: ") + 6) << "the system's text follows";

    for (std::int64_t bad : {-1LL, 65536LL, 1LL << 40}) {
        err.clear();
        EXPECT_FALSE(HttpServer::bind(bad, err));
        EXPECT_NE(err.find("invalid port"), std::string::npos) << err;
    }
}

TEST(HttpBind, CloseBeforeServe) {
    std::string err;
    auto s = HttpServer::bind(0, err);
    ASSERT_TRUE(s) << err;
    auto port = s->port();
    s->close();
    s->serve([](const HttpRequest&) { return HttpResponse{}; });  // returns at once
    auto again = HttpServer::bind(port, err);
    EXPECT_TRUE(again) << err;
}

#if !defined(_WIN32)
// Out of descriptors, the server refuses what it cannot take and goes on
// serving once descriptors are free again.
TEST_F(Http, SurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's own checks need a descriptor (a pipe) to look at memory, and
    // report nonsense when there is none.
    GTEST_SKIP() << "not with the address and undefined-behaviour sanitizers";
#endif
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(open + 24);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    {
        std::vector<std::unique_ptr<Client>> hogs;
        try {
            for (int i = 0; i < 64; ++i) {
                hogs.push_back(std::make_unique<Client>(port));
                hogs.back()->send(request("GET", "/api/state", port));
            }
        } catch (const std::exception&) {
            // this process's own descriptors ran out too
        }
        EXPECT_GT(hogs.size(), 2u);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        served = stillServing();
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
    EXPECT_NE(serving.wait_for(0s), std::future_status::ready) << "serve ended";
}

// Children are started from this process: none of the server's sockets may
// survive an exec. The client's own socket is marked so as well, so that a
// child started now holds no socket at all.
TEST_F(Http, ChildrenInheritNoServerSocket) {
    Client c(port);
    c.send(request("GET", "/api/state", port));
    ASSERT_TRUE(c.read());
    c.keepFromChildren();
    FILE* p = popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r");
    ASSERT_NE(p, nullptr);
    std::string seen;
    char line[512];
    while (fgets(line, sizeof line, p)) seen += line;
    pclose(p);
    EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
    EXPECT_NE(seen.find("/"), std::string::npos) << "the listing itself ran";
}
#endif

}  // namespace

// ---- who may connect ----------------------------------------------------------------

// The real check, on this machine's own table of sockets: a connection of
// this program's own account is served (under wine, through the host's table).
class HttpOwnAccount : public Http {
protected:
    Admission admission() override { return ownAccountOnly(); }
};

TEST_F(HttpOwnAccount, TheOwnAccountIsServed) {
    Client c(port);
    for (int i = 0; i < 3; ++i) {
        c.send(request("GET", "/api/state", port));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find("\"key\":\"inkey\""), std::string::npos);
    }
    auto page = exchange(request("GET", "/", port));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// A connection the check refuses gets its answer before anything of it is
// read: the handler never sees its requests, even those already sent.
class HttpOtherAccount : public Http {
protected:
    Handler handler() override {
        return [this](const HttpRequest& req) {
            ++handled;
            return routes(app, port)(req);
        };
    }
    Admission admission() override {
        return ownAccountOnly([this](const ConnectionEnds& e) {
            ends = e;
            return platform::PeerAccount{false, "uid 65534"};
        });
    }
    std::atomic<int> handled{0};
    ConnectionEnds ends;
};

TEST_F(HttpOtherAccount, RefusedBeforeAnythingIsRead) {
    Client c(port);
    c.send(request("GET", "/api/state", port) + request("POST", "/api/all/start", port));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Trang điều khiển chỉ dùng được từ tài khoản đang chạy Varoke Castrel.\n");
    EXPECT_EQ(r->header("connection"), "close");
    expectSecurityHeaders(*r);
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(c.pending().empty()) << "one answer only";
    EXPECT_EQ(handled.load(), 0);
    EXPECT_FALSE(app.cfg.dests.has_value());
    EXPECT_EQ(ends.server, platform::rules::tcpEndV4({127, 0, 0, 1}, port)) << "the ends handed to the check";
    EXPECT_EQ(ends.peer.port, c.localPort());

    // A client that sends nothing is answered all the same.
    Client silent(port);
    auto q = silent.read();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 403);
    EXPECT_TRUE(silent.closedByServer());
}

// ---- who holds a port: what a second start asks before it opens a page -------------

// Our own server, with the real routes and guard, is known as this program.
TEST_F(Http, TheProbeKnowsThisProgramsOwnPage) {
    EXPECT_EQ(control::probePort(port, kWait), control::PortHolder::ours);
    EXPECT_TRUE(stillServing());
}

// Another web server on the port: whatever it answers, it is not ours.
class HttpAnotherProgram : public Http, public ::testing::WithParamInterface<std::pair<int, std::string>> {
protected:
    Handler handler() override {
        return [answer = GetParam()](const HttpRequest&) {
            HttpResponse r;
            r.status = answer.first;
            r.body = answer.second;
            return r;
        };
    }
};

TEST_P(HttpAnotherProgram, IsAnotherProgram) { EXPECT_EQ(control::probePort(port, kWait), control::PortHolder::other); }

INSTANTIATE_TEST_SUITE_P(Answers, HttpAnotherProgram,
                         ::testing::Values(std::make_pair(200, std::string("<html>Plex</html>")),
                                           std::make_pair(404, std::string("{}")),
                                           std::make_pair(200, std::string(R"({"dests":[],"server":"x"})")),
                                           // our shape, but not answered 200
                                           std::make_pair(403, std::string(R"({"dests":[],"inPortTaken":false,)"
                                                                           R"("key":"k","listening":false,)"
                                                                           R"("server":"rtmp://127.0.0.1:1935/live",)"
                                                                           R"("version":"1"})"))));

TEST(PageProbe, ASilentHolderIsAnotherProgramAndAClosedPortNobody) {
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Connections wait in its backlog and are never answered.
    const auto silentPort = silent.local_endpoint().port();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(control::probePort(silentPort, 300ms), control::PortHolder::other);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kWait) << "the probe's time is bounded";

    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto gonePort = gone.local_endpoint().port();
    gone.close();
    EXPECT_EQ(control::probePort(gonePort, kWait), control::PortHolder::nobody);
    EXPECT_EQ(control::probePort(0, kWait), control::PortHolder::nobody);
    EXPECT_EQ(control::probePort(70000, kWait), control::PortHolder::nobody);
}
