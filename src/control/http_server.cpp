// The loopback HTTP/1.1 server on Boost.Beast: asynchronous, one io_context
// run by a few threads, every connection on a strand of its own. A connection
// costs its socket and nothing else, and its memory and descriptor go as soon
// as its last operation completes.
//
// Asio comes first: on Windows it must precede anything that pulls <windows.h>.
// On Windows, sockets go through Asio's select reactor (see CMakeLists.txt);
// what accepting does differently there is in platform/listener.hpp.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/http_registry.hpp"
#include "control/http_server.hpp"
#include "control/http_session.hpp"
#include "platform/listener.hpp"
#include "support/log.hpp"
#include "support/thread_safety.hpp"

namespace castrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using control::Registry;
using control::Session;
using namespace std::chrono_literals;

// Handlers that change something run on a thread of their own; the state
// handler still waits for the App mutex while a change holds it, and the
// other threads keep the page and the answers already made moving meanwhile.
constexpr int ioThreads = 4;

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
            LockGuard lock(mu_);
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
        LockGuard lock(mu_);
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
            case Kind::again:
                return acceptNext();
            case Kind::outOfResources:
                return outOfResources(a.why);
            case Kind::failed:
                return acceptFailed(a.why);
            default:
                break;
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

    Mutex mu_;
    bool closed_ GUARDED_BY(mu_) = false;
    bool serving_ GUARDED_BY(mu_) = false;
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
