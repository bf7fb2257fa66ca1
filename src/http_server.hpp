// The loopback HTTP/1.1 server (Boost.Beast, asynchronous, one io_context).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api.hpp"

namespace castrel {

struct HttpLimits {
    // Far more than a browser opens to one host (6) and well under the usual
    // soft limit of 1024 descriptors; at the bound the idle ones go first.
    std::size_t maxConnections = 128;
    // Waiting for a request, or for the rest of its head; never while a
    // request is read on or answered. Well above the page's 1 s poll.
    std::chrono::milliseconds idle{20000};
    // Browsers send every cookie of 127.0.0.1, whatever local app set it.
    std::size_t headBytes = 1 << 20;
};

class HttpServer {
public:
    // Binds 127.0.0.1:port. On failure, err holds the system's error text.
    static std::unique_ptr<HttpServer> bind(std::int64_t port, std::string& err, HttpLimits limits = {});
    virtual ~HttpServer() = default;
    // Serves until close(), on a few threads that every connection shares.
    virtual void serve(Handler handler) = 0;
    // From any thread: closes the listener and every open connection; serve
    // returns once their operations have completed.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

}  // namespace castrel
