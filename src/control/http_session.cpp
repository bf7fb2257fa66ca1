#include "control/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "support/log.hpp"
#include "support/thread_safety.hpp"

namespace castrel::control {

namespace {

// After an answer that ends the connection, what the client still sends is
// read and thrown away up to this much (and within the idle limit), so that
// closing does not reset the connection before the client has read it.
constexpr std::size_t drainLimit = 16 << 20;

bool safeHeader(const std::string& name, const std::string& value) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !name.empty() &&
           std::none_of(name.begin(), name.end(), [&](char c) { return bad(c) || c == ':' || c == ' '; }) &&
           std::none_of(value.begin(), value.end(), bad);
}

bool isParseError(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

bool changesSomething(http::verb v) { return v != http::verb::get && v != http::verb::head; }

// The server's own answers carry what the API's carry.
HttpResponse plainAnswer(int status, const char* text) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = text;
    addSecurityHeaders(r);
    return r;
}

platform::rules::TcpEnd endOf(const tcp::endpoint& e) {
    const auto a = e.address();
    if (a.is_v4()) return platform::rules::tcpEndV4(a.to_v4().to_bytes(), e.port());
    platform::rules::TcpEnd end;
    end.address = a.to_v6().to_bytes();
    end.port = e.port();
    return end;
}

void runAfterWrite(std::function<void()>& f) {
    if (!f) return;
    auto once = std::move(f);
    f = nullptr;
    try {
        once();
    } catch (const std::exception& e) {
        logLine(std::string("http: after the answer: ") + e.what());
    } catch (...) {
        logLine("http: after the answer: unknown error");
    }
}

}  // namespace

Session::~Session() {
    // A quit's token fires even when its answer never got out.
    runAfterWrite(afterWrite_);
    LockGuard lock(reg_.mu);
    if (linked_) reg_.open.erase(at_);
}

void Session::start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->safely([&] { self->admit(); }); });
}

void Session::evict(std::function<void()> then) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), then = std::move(then)] {
        self->closeNow();
        if (then) then();
    });
}

// Whatever one connection's work throws ends that connection alone.
template <class F>
void Session::safely(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        drop(e.what());
    } catch (...) {
        drop("unknown error");
    }
}

void Session::drop(const char* why) noexcept {
    try {
        logLine(std::string("http: connection dropped: ") + why);
    } catch (...) {
    }
    closeNow();
}

// A completion handler that runs a member function safely.
template <class... Args>
auto Session::guarded(void (Session::*member)(Args...)) {
    return [self = shared_from_this(), member](Args... args) { self->safely([&] { ((*self).*member)(args...); }); };
}

void Session::phase(Phase p) {
    // linked_ is written under the registry's mutex only, read there too.
    LockGuard lock(reg_.mu);
    if (!linked_) return;
    at_->phase = p;
    at_->since = ++reg_.clock;
}

// Waiting again after an answer counts from when that answer began: the
// client may have its answer, and others theirs, before this thread
// learns that the write is done, and the order at the bound must be the
// order the clients saw.
void Session::waitAgain() {
    LockGuard lock(reg_.mu);
    if (!linked_) return;
    at_->phase = Phase::waiting;
}

void Session::closeNow() noexcept {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    try {
        stream_.close();
    } catch (...) {
        stream_.socket().close(ignored);
    }
}

// Nothing of a connection is read before it is known to be one to serve.
void Session::admit() {
    if (!reg_.admission) return readNext();
    beast::error_code ec1, ec2;
    auto local = stream_.socket().local_endpoint(ec1);
    auto remote = stream_.socket().remote_endpoint(ec2);
    if (ec1 || ec2) return closeNow();  // gone already
    std::optional<HttpResponse> refusal;
    try {
        refusal = reg_.admission(ConnectionEnds{endOf(local), endOf(remote)});
    } catch (const std::exception& e) {
        logLine(std::string("http: panic admitting a connection: ") + e.what());
        refusal = plainAnswer(500, "500 Internal Server Error\n");
    }
    if (!refusal) return readNext();
    phase(Phase::answering);
    respond(std::move(*refusal), 11, false, false);
}

void Session::readNext() {
    if (reg_.stopping.load()) return closeNow();
    reader_.emplace();
    reader_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(reg_.limits.headBytes, UINT32_MAX)));
    reader_->body_limit(boost::none);  // kept up to bodyKept, the rest drained
    if (buf_.capacity() > 64 * 1024 && buf_.size() < 64 * 1024) buf_.shrink_to_fit();
    // The whole head must come within the limit, however slowly it trickles.
    stream_.expires_after(reg_.limits.idle);
    http::async_read_header(stream_, buf_, *reader_, guarded(&Session::onHeader));
}

void Session::onHeader(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    phase(Phase::body);
    auto& m = *reader_;
    if (m.target.size() > reg_.limits.targetBytes) return refuse(plainAnswer(414, "414 URI Too Long"));
    // The body, and the interim answer before it, within one limit.
    stream_.expires_after(reg_.limits.body);
    if (m.version >= 11 && m.expectContinue && !m.is_done()) {
        if (auto refusal = screened()) return refuse(std::move(*refusal));
        interim_.emplace(http::status::continue_, m.version);
        http::async_write(stream_, *interim_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
            if (!ec2) self->safely([&] { self->readBody(); });
        });
        return;
    }
    readBody();
}

// What the screen says of the head alone, before its body is asked for.
std::optional<HttpResponse> Session::screened() {
    if (!reg_.screen) return std::nullopt;
    try {
        return reg_.screen(requestOf(*reader_));
    } catch (const std::exception& e) {
        logLine(std::string("http: panic screening ") + reader_->method + ": " + e.what());
    } catch (...) {
        logLine("http: panic screening " + reader_->method);
    }
    return plainAnswer(500, "500 Internal Server Error\n");
}

// Answered without reading the body; the connection then ends.
void Session::refuse(HttpResponse r) {
    phase(Phase::answering);
    bool head = reader_->verb == http::verb::head;
    respond(std::move(r), reader_->version, false, head || r.headOnly);
}

void Session::readBody() {
    if (reader_->is_done()) return answer(true);
    if (reader_->bodyFull()) return answer(false);
    http::async_read_some(stream_, buf_, *reader_, guarded(&Session::onBody));
}

void Session::onBody(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    readBody();
}

HttpRequest Session::requestOf(RequestReader& m) {
    HttpRequest req;
    req.method = m.method;
    req.target = m.target;
    // More than one Host is no host at all.
    if (m.hosts == 1) req.host = m.host;
    req.hasOrigin = m.hasOrigin;
    req.origin = m.origin;
    return req;
}

void Session::answer(bool wholeBody) {
    phase(Phase::answering);
    stream_.expires_never();  // the handler's time is not the client's
    auto& m = *reader_;
    HttpRequest req = requestOf(m);
    req.body = std::move(m.body);
    bool keepAlive = wholeBody && m.keep_alive();
    bool head = m.verb == http::verb::head;
    unsigned version = m.version;
    if (reg_.offload && changesSomething(m.verb)) {
        reg_.offload([self = shared_from_this(), req = std::move(req), keepAlive, head, version]() mutable {
            // Serving ends: a change still waiting is not made, and its
            // connection closes unanswered.
            if (self->reg_.stopping.load()) return;
            bool keep = keepAlive;
            HttpResponse r = self->handle(req, keep);
            asio::post(self->stream_.get_executor(), [self, r = std::move(r), keep, head, version]() mutable {
                self->safely([&] { self->respond(std::move(r), version, keep, head || r.headOnly); });
            });
        });
        return;
    }
    HttpResponse r = handle(req, keepAlive);
    respond(std::move(r), version, keepAlive, head || r.headOnly);
}

HttpResponse Session::handle(const HttpRequest& req, bool& keepAlive) {
    try {
        return reg_.handler(req);
    } catch (const std::exception& e) {
        logLine(std::string("http: panic serving ") + req.method + " " + req.target + ": " + e.what());
    } catch (...) {
        logLine("http: panic serving " + req.method + " " + req.target);
    }
    keepAlive = false;
    return plainAnswer(500, "500 Internal Server Error\n");
}

void Session::onReadError(beast::error_code ec) {
    // A clean close between requests, a close in the middle of one, a
    // time limit or a failing socket: nothing to answer.
    if (!isParseError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) return;
    phase(Phase::answering);
    HttpResponse r = ec == http::error::header_limit ? plainAnswer(431, "431 Request Header Fields Too Large")
                                                     : plainAnswer(400, "400 Bad Request");
    respond(std::move(r), 11, false, false);
}

// Builds the answer in res_; false when the library refuses it (a
// field over its size limit), and res_ is then empty.
bool Session::build(HttpResponse& r, unsigned version, bool keepAlive) noexcept {
    try {
        res_.emplace();
        res_->version(version == 10 ? 10 : 11);
        res_->result(r.status >= 100 && r.status <= 999 ? unsigned(r.status) : 500u);
        for (auto& [name, value] : r.headers)
            if (safeHeader(name, value)) res_->insert(name, value);
        res_->body() = std::move(r.body);
        res_->content_length(res_->body().size());
        res_->keep_alive(keepAlive);
        return true;
    } catch (const std::exception& e) {
        try {
            logLine(std::string("http: answer not built: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    res_.reset();
    return false;
}

void Session::respond(HttpResponse r, unsigned version, bool keepAlive, bool headOnly) {
    afterWrite_ = std::move(r.afterWrite);
    if (!build(r, version, keepAlive)) {
        HttpResponse fallback = plainAnswer(500, "500 Internal Server Error\n");
        keepAlive = false;
        headOnly = false;
        if (!build(fallback, version, false)) return closeNow();
    }
    auto written = [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
        self->safely([&] { self->onWritten(ec, keepAlive); });
    };
    stream_.expires_after(reg_.limits.write);
    if (headOnly) {
        serializer_.emplace(*res_);
        http::async_write_header(stream_, *serializer_, std::move(written));
    } else {
        http::async_write(stream_, *res_, std::move(written));
    }
}

void Session::onWritten(beast::error_code ec, bool keepAlive) {
    // Waiting again before the after-write work runs: whatever it tells
    // someone, this connection is by then one the bound may take. (A new
    // connection is enrolled as waiting.)
    if (!ec && keepAlive) waitAgain();
    runAfterWrite(afterWrite_);
    serializer_.reset();
    res_.reset();
    if (ec) return;  // the connection ends with this session
    if (keepAlive) return readNext();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    phase(Phase::closing);
    stream_.expires_after(reg_.limits.idle);
    drain();
}

void Session::drain() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (!ec && self->drained_ < drainLimit) self->safely([&] { self->drain(); });
    });
}

}  // namespace castrel::control
