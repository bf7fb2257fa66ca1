// One connection of the HTTP server, on a strand of its own: admitted, then
// its requests read, handed to the handler and answered, one after another.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "control/http_registry.hpp"
#include "control/http_request_reader.hpp"

namespace castrel::control {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Registry& reg, tcp::socket socket) : reg_(reg), stream_(std::move(socket)) {}
    ~Session();
    bool enroll() { return reg_.enroll(this, at_, linked_); }
    // Called by the registry under its mutex.
    void unlink() { linked_ = false; }
    void start();
    // From any thread: the connection ends at its next turn, then `then` runs.
    void evict(std::function<void()> then = nullptr);

private:
    template <class F>
    void safely(F&& f) noexcept;
    void drop(const char* why) noexcept;
    template <class... Args>
    auto guarded(void (Session::*member)(Args...));
    void phase(Phase p);
    void waitAgain();
    void closeNow() noexcept;
    void admit();
    void readNext();
    void onHeader(beast::error_code ec, std::size_t);
    std::optional<HttpResponse> screened();
    void refuse(HttpResponse r);
    void readBody();
    void onBody(beast::error_code ec, std::size_t);
    static HttpRequest requestOf(RequestReader& m);
    void answer(bool wholeBody);
    HttpResponse handle(const HttpRequest& req, bool& keepAlive);
    void onReadError(beast::error_code ec);
    bool build(HttpResponse& r, unsigned version, bool keepAlive) noexcept;
    void respond(HttpResponse r, unsigned version, bool keepAlive, bool headOnly);
    void onWritten(beast::error_code ec, bool keepAlive);
    void drain();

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

}  // namespace castrel::control
