// The loopback HTTP/1.1 server on Boost.Beast: asynchronous, one io_context
// run by a few threads, every connection on a strand of its own. A connection
// costs its socket and nothing else, and its memory and descriptor go as soon
// as its last operation completes.
//
// Asio comes first: on Windows it must precede anything that pulls <windows.h>.
// On Windows, sockets go through Asio's select reactor (see CMakeLists.txt);
// what accepting does differently there is in platform/listener.hpp.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/http_server.hpp"
#include "platform/listener.hpp"
#include "support/log.hpp"

namespace castrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Handlers that change something run on a thread of their own; the state
// handler still waits for the App mutex while a change holds it, and the
// other threads keep the page and the answers already made moving meanwhile.
constexpr int ioThreads = 4;

// The API reads at most 64 KiB of any body. Of a longer one this much is
// handed on, the request is answered, and the connection ends.
constexpr std::size_t bodyKept = 128 * 1024;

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

// What a connection is doing, as the bound on connections sees it.
enum class Phase {
    waiting,    // for a request, or for the rest of its head
    body,       // reading the body of a request
    answering,  // in the handler or writing its answer
    closing,    // answered; reading what is left before closing
};

// The first to go at the bound: the ones that wait, then the ones that read a
// body, and a request being answered only when nothing else is left.
int evictionRank(Phase p) {
    switch (p) {
        case Phase::waiting:
        case Phase::closing:
            return 0;
        case Phase::body:
            return 1;
        case Phase::answering:
            return 2;
    }
    return 2;
}

class Session;

// What the server and its connections share: the handler, the limits and the
// list of open connections, each stamped when it entered its phase.
struct Registry {
    struct Entry {
        Session* session;
        Phase phase;
        std::uint64_t since;
    };

    HttpLimits limits;
    Handler handler;
    Screen screen;
    Admission admission;
    // Runs a job away from the I/O threads; null: on the calling thread.
    std::function<void(std::function<void()>)> offload;
    std::atomic<bool> stopping{false};

    std::mutex mu;
    std::list<Entry> open;
    std::uint64_t clock = 0;

    // False once the server is stopping: the connection is not taken.
    bool enroll(Session* s, std::list<Entry>::iterator& at, bool& linked) {
        std::lock_guard lock(mu);
        if (stopping.load()) return false;
        at = open.insert(open.end(), Entry{s, Phase::waiting, ++clock});
        linked = true;
        return true;
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return open.size();
    }
    // Takes the connection that should go first out of the list; null when
    // none qualifies. waitingOnly: only those that wait for their client.
    std::shared_ptr<Session> takeVictim(bool waitingOnly);
    std::vector<std::shared_ptr<Session>> takeAll();
};

// Reads one request and keeps only what the handler is given: a header
// field of any size (a long Cookie) costs nothing beyond the head's limit.
class RequestReader final : public http::basic_parser<true> {
public:
    std::string method, target;
    http::verb verb = http::verb::unknown;
    unsigned version = 11;
    int hosts = 0;
    std::string host;
    bool hasOrigin = false;
    std::string origin;
    bool expectContinue = false;
    int transferEncodings = 0;
    std::string transferEncoding;
    std::string body;  // the first bodyKept bytes

    bool bodyFull() const { return body.size() >= bodyKept; }

private:
    void on_request_impl(http::verb v, beast::string_view m, beast::string_view t, int ver,
                         beast::error_code&) override {
        verb = v;
        method = std::string(m);
        target = std::string(t);
        version = static_cast<unsigned>(ver);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field f, beast::string_view, beast::string_view value, beast::error_code&) override {
        if (f == http::field::host) {
            if (++hosts == 1) host = std::string(value);
        } else if (f == http::field::origin && !hasOrigin) {
            hasOrigin = true;
            origin = std::string(value);
        } else if (f == http::field::expect) {
            expectContinue = expectContinue || beast::iequals(value, "100-continue");
        } else if (f == http::field::transfer_encoding) {
            ++transferEncodings;
            transferEncoding = std::string(value);
        }
    }
    // A body framed any other way than by one "chunked" coding is one this
    // server cannot tell the end of, and what follows it could be read as a
    // request of its own: the request is refused and the connection closed.
    void on_header_impl(beast::error_code& ec) override {
        if (transferEncodings == 0) return;
        bool plainChunked = transferEncodings == 1 && version >= 11 && beast::iequals(trimmed(transferEncoding), "chunked");
        if (!plainChunked) ec = http::error::bad_transfer_encoding;
    }
    static beast::string_view trimmed(beast::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view s, beast::error_code&) override { return keep(s); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code&) override {
        return keep(s);
    }
    void on_finish_impl(beast::error_code&) override {}

    std::size_t keep(beast::string_view s) {
        if (body.size() < bodyKept) body.append(s.data(), std::min(s.size(), bodyKept - body.size()));
        return s.size();
    }
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Registry& reg, tcp::socket socket) : reg_(reg), stream_(std::move(socket)) {}

    ~Session() {
        // A quit's token fires even when its answer never got out.
        runAfterWrite(afterWrite_);
        std::lock_guard lock(reg_.mu);
        if (linked_) reg_.open.erase(at_);
    }

    bool enroll() { return reg_.enroll(this, at_, linked_); }
    // Called by the registry under its mutex.
    void unlink() { linked_ = false; }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->safely([&] { self->admit(); }); });
    }

    // From any thread: the connection ends at its next turn, then `then` runs.
    void evict(std::function<void()> then = nullptr) {
        asio::post(stream_.get_executor(), [self = shared_from_this(), then = std::move(then)] {
            self->closeNow();
            if (then) then();
        });
    }

private:
    // Whatever one connection's work throws ends that connection alone.
    template <class F>
    void safely(F&& f) noexcept {
        try {
            f();
        } catch (const std::exception& e) {
            drop(e.what());
        } catch (...) {
            drop("unknown error");
        }
    }
    void drop(const char* why) noexcept {
        try {
            logLine(std::string("http: connection dropped: ") + why);
        } catch (...) {
        }
        closeNow();
    }
    // A completion handler that runs a member function safely.
    template <class... Args>
    auto guarded(void (Session::*member)(Args...)) {
        return [self = shared_from_this(), member](Args... args) {
            self->safely([&] { ((*self).*member)(args...); });
        };
    }

    void phase(Phase p) {
        // linked_ is written under the registry's mutex only, read there too.
        std::lock_guard lock(reg_.mu);
        if (!linked_) return;
        at_->phase = p;
        at_->since = ++reg_.clock;
    }

    // Waiting again after an answer counts from when that answer began: the
    // client may have its answer, and others theirs, before this thread
    // learns that the write is done, and the order at the bound must be the
    // order the clients saw.
    void waitAgain() {
        std::lock_guard lock(reg_.mu);
        if (!linked_) return;
        at_->phase = Phase::waiting;
    }

    void closeNow() noexcept {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        try {
            stream_.close();
        } catch (...) {
            stream_.socket().close(ignored);
        }
    }

    // Nothing of a connection is read before it is known to be one to serve.
    void admit() {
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

    void readNext() {
        if (reg_.stopping.load()) return closeNow();
        reader_.emplace();
        reader_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(reg_.limits.headBytes, UINT32_MAX)));
        reader_->body_limit(boost::none);  // kept up to bodyKept, the rest drained
        if (buf_.capacity() > 64 * 1024 && buf_.size() < 64 * 1024) buf_.shrink_to_fit();
        // The whole head must come within the limit, however slowly it trickles.
        stream_.expires_after(reg_.limits.idle);
        http::async_read_header(stream_, buf_, *reader_, guarded(&Session::onHeader));
    }

    void onHeader(beast::error_code ec, std::size_t) {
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
    std::optional<HttpResponse> screened() {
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
    void refuse(HttpResponse r) {
        phase(Phase::answering);
        bool head = reader_->verb == http::verb::head;
        respond(std::move(r), reader_->version, false, head || r.headOnly);
    }

    void readBody() {
        if (reader_->is_done()) return answer(true);
        if (reader_->bodyFull()) return answer(false);
        http::async_read_some(stream_, buf_, *reader_, guarded(&Session::onBody));
    }

    void onBody(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        readBody();
    }

    static HttpRequest requestOf(RequestReader& m) {
        HttpRequest req;
        req.method = m.method;
        req.target = m.target;
        // More than one Host is no host at all.
        if (m.hosts == 1) req.host = m.host;
        req.hasOrigin = m.hasOrigin;
        req.origin = m.origin;
        return req;
    }

    void answer(bool wholeBody) {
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

    HttpResponse handle(const HttpRequest& req, bool& keepAlive) {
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

    void onReadError(beast::error_code ec) {
        // A clean close between requests, a close in the middle of one, a
        // time limit or a failing socket: nothing to answer.
        if (!isParseError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message)
            return;
        phase(Phase::answering);
        HttpResponse r = ec == http::error::header_limit ? plainAnswer(431, "431 Request Header Fields Too Large")
                                                          : plainAnswer(400, "400 Bad Request");
        respond(std::move(r), 11, false, false);
    }

    // Builds the answer in res_; false when the library refuses it (a
    // field over its size limit), and res_ is then empty.
    bool build(HttpResponse& r, unsigned version, bool keepAlive) noexcept {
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

    void respond(HttpResponse r, unsigned version, bool keepAlive, bool headOnly) {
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

    void onWritten(beast::error_code ec, bool keepAlive) {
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

    void drain() {
        stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (!ec && self->drained_ < drainLimit) self->safely([&] { self->drain(); });
        });
    }

    Registry& reg_;
    std::list<Registry::Entry>::iterator at_;
    bool linked_ = false;  // guarded by reg_.mu once enrolled

    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<RequestReader> reader_;
    std::optional<http::response<http::empty_body>> interim_;
    std::optional<http::response<http::string_body>> res_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::function<void()> afterWrite_;
    std::array<char, 16384> chunk_{};
    std::size_t drained_ = 0;
};

std::shared_ptr<Session> Registry::takeVictim(bool waitingOnly) {
    std::lock_guard lock(mu);
    while (true) {
        auto best = open.end();
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (waitingOnly && evictionRank(it->phase) != 0) continue;
            if (best == open.end() || evictionRank(it->phase) < evictionRank(best->phase) ||
                (evictionRank(it->phase) == evictionRank(best->phase) && it->since < best->since))
                best = it;
        }
        if (best == open.end()) return nullptr;
        Session* s = best->session;
        s->unlink();
        open.erase(best);
        // One whose last reference is already gone closes by itself.
        if (auto alive = s->weak_from_this().lock()) return alive;
    }
}

std::vector<std::shared_ptr<Session>> Registry::takeAll() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Session>> all;
    for (auto& e : open) {
        e.session->unlink();
        if (auto alive = e.session->weak_from_this().lock()) all.push_back(std::move(alive));
    }
    open.clear();
    return all;
}

class BeastServer final : public HttpServer {
public:
    explicit BeastServer(HttpLimits limits) { reg_.limits = limits; }

    bool open(std::int64_t port, std::string& err) {
        std::string where = "127.0.0.1:" + std::to_string(port);
        if (port < 0 || port > 65535) {
            err = "listen tcp: address " + std::to_string(port) + ": invalid port";
            return false;
        }
        beast::error_code ec;
        if (!platform::openListener(acceptor_, ec)) {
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
        beast::error_code ignored;
        acceptor_.close(ignored);
    }

    void serve(Handler handler, Screen screen, Admission admission) override {
        {
            std::lock_guard lock(mu_);
            if (closed_ || serving_) return;
            serving_ = true;
            reg_.handler = std::move(handler);
            reg_.screen = std::move(screen);
            reg_.admission = std::move(admission);
        }
        startChangeThread();
        asio::post(strand_, [this] { acceptNext(); });
        std::vector<std::thread> helpers;
        for (int i = 1; i < ioThreads; ++i) {
            try {
                helpers.emplace_back([this] { runLoop(); });
            } catch (const std::exception&) {
                break;  // fewer threads serve as well, only less smoothly
            }
        }
        runLoop();
        for (auto& t : helpers) t.join();
        if (changes_) changes_->join();
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        if (serving_) {
            asio::post(strand_, [this] { stopAll(); });
        } else {
            beast::error_code ignored;
            acceptor_.close(ignored);
        }
    }

    std::uint16_t port() const override { return port_; }

private:
    // One thread for the handlers that change something: they take the App
    // mutex one after another anyway, and so queue in the order they came.
    // Without it they run on the I/O threads.
    void startChangeThread() {
        try {
            changes_.emplace(1);
        } catch (const std::exception&) {
            return;
        }
        reg_.offload = [this](std::function<void()> job) {
            // Serving goes on until the job has posted its answer.
            asio::post(*changes_, [job = std::move(job), work = asio::make_work_guard(ioc_)] {
                try {
                    job();
                } catch (const std::exception& e) {
                    logLine(std::string("http: after a change: ") + e.what());
                } catch (...) {
                }
            });
        };
    }

    // Returns once every connection has ended and the listener is closed.
    // What one connection throws ends that connection only (it is caught in
    // its own handlers); anything that still gets here is logged and
    // serving goes on.
    void runLoop() {
        while (true) {
            try {
                ioc_.run();
                return;
            } catch (const std::exception& e) {
                logLine(std::string("http: Serve: ") + e.what());
            } catch (...) {
                logLine("http: Serve: unknown error");
            }
        }
    }

    // ---- on strand_ from here on ----

    void stopAll() {
        if (reg_.stopping.exchange(true)) return;
        beast::error_code ignored;
        acceptor_.close(ignored);
        try {
            retry_.cancel();
        } catch (...) {
        }
        for (auto& s : reg_.takeAll()) s->evict();
    }

    // The listener fails for good: serving ends.
    void acceptFailed(const std::string& why) {
        logLine("http: Accept error: " + why);
        stopAll();
    }

    void acceptNext() {
        if (reg_.stopping.load()) return;
        try {
            platform::acceptOne(acceptor_, ioc_, [this](platform::Accepted a) { onAccepted(std::move(a)); });
        } catch (const std::exception& e) {
            outOfResources(e.what());  // no memory to wait with: tried again in a while
        }
    }

    void onAccepted(platform::Accepted a) {
        using Kind = platform::Accepted::Kind;
        // A wait that completed as the listener was being closed: cancelled
        // too, whatever the closed listener then said.
        if (reg_.stopping.load() || a.kind == Kind::cancelled) return;
        switch (a.kind) {
            case Kind::again: return acceptNext();
            case Kind::outOfResources: return outOfResources(a.why);
            case Kind::failed: return acceptFailed(a.why);
            default: break;
        }
        try {
            admit(std::move(a.socket));
        } catch (const std::exception& e) {
            logLine(std::string("http: connection refused: ") + e.what());
        }
        acceptNext();
    }

    void admit(tcp::socket socket) {
        if (!troubleSinceAccept_) troubleLogged_ = false;  // one clean accept ends a streak
        troubleSinceAccept_ = false;
        retryDelay_ = 0ms;
        std::shared_ptr<Session> s;
        try {
            s = std::make_shared<Session>(reg_, std::move(socket));
        } catch (const std::exception&) {
            return;  // no memory: this one is refused
        }
        if (reg_.count() >= reg_.limits.maxConnections)
            if (auto victim = reg_.takeVictim(false)) victim->evict();
        if (s->enroll()) s->start();
    }

    // Out of descriptors or memory. A connection that only waits for its
    // client makes room; without one, wait a little longer each time. Either
    // way the listener is not polled in a loop, and a streak is logged once.
    void outOfResources(const std::string& why) {
        troubleSinceAccept_ = true;
        auto victim = reg_.takeVictim(true);
        if (!victim) retryDelay_ = retryDelay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(retryDelay_ * 2, 1s);
        auto delay = victim ? 0ms : retryDelay_;
        if (!troubleLogged_) {
            troubleLogged_ = true;
            logLine("http: Accept error: " + why + "; retrying in " + std::to_string(delay.count()) + "ms");
        }
        if (victim) {
            // Its descriptor is free once it has closed on its own strand.
            victim->evict([this] { asio::post(strand_, [this] { acceptNext(); }); });
            return;
        }
        retry_.expires_after(delay);
        retry_.async_wait([this](beast::error_code ec) {
            if (!ec) acceptNext();
        });
    }

    Registry reg_;
    asio::io_context ioc_;
    std::optional<asio::thread_pool> changes_;
    asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(ioc_)};
    tcp::acceptor acceptor_{strand_};
    asio::steady_timer retry_{strand_};
    std::chrono::milliseconds retryDelay_{0};
    bool troubleSinceAccept_ = false;
    bool troubleLogged_ = false;

    std::mutex mu_;
    bool closed_ = false;
    bool serving_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace

std::size_t connectionBound(std::optional<std::size_t> descriptorsLeft) {
    constexpr std::size_t most = 128, fewest = 4;
    if (!descriptorsLeft) return most;
    return std::clamp<std::size_t>(*descriptorsLeft / 2, fewest, most);
}

std::unique_ptr<HttpServer> HttpServer::bind(std::int64_t port, std::string& err, HttpLimits limits) {
    auto s = std::make_unique<BeastServer>(limits);
    if (!s->open(port, err)) return nullptr;
    return s;
}

}  // namespace castrel
