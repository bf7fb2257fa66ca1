// The loopback HTTP/1.1 server (Boost.Beast, asynchronous, one io_context).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/api.hpp"

namespace castrel {

struct HttpLimits {
    // Far more than a browser opens to one host (6) and well under the usual
    // soft limit of 1024 descriptors; at the bound the idle ones go first.
    std::size_t maxConnections = 128;
    // Waiting for a request, or for the rest of its head. Well above the
    // page's 1 s poll.
    std::chrono::milliseconds idle{20000};
    // The whole body (and the "100 Continue" before it), then the whole
    // answer; the handler's own time is not limited.
    std::chrono::milliseconds body{20000};
    std::chrono::milliseconds write{20000};
    // Browsers send every cookie of 127.0.0.1, whatever local app set it.
    std::size_t headBytes = 1 << 20;
    // A longer request target gets 414. An answer may carry the target back
    // (a redirect's Location, escaped up to three times as long), and a
    // header field holds at most 64 KiB.
    std::size_t targetBytes = 16 * 1024;
};

// The bound on connections for a process that may open `descriptorsLeft`
// more descriptors (none given: the system sets no such limit): half of
// them, the rest kept for relay children, saves and the log.
std::size_t connectionBound(std::optional<std::size_t> descriptorsLeft);

class HttpServer {
public:
    // Binds 127.0.0.1:port. On failure, err holds the system's error text.
    static std::unique_ptr<HttpServer> bind(std::int64_t port, std::string& err, HttpLimits limits = {});
    virtual ~HttpServer() = default;
    // Serves until close(), on a few threads that every connection shares.
    // Requests that may change something (any method but GET and HEAD) are
    // handled on a thread of their own, one after another, so that a handler
    // that waits (for a save, for a lock) never holds up the others. A head
    // that asks for "100 Continue" gets it only once `screen` lets it pass.
    // A new connection is first shown to `admission`: one it refuses gets
    // that answer before anything of it is read, and then closes.
    virtual void serve(Handler handler, Screen screen = nullptr, Admission admission = nullptr) = 0;
    // From any thread: closes the listener and every open connection; serve
    // returns once their operations have completed.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

}  // namespace castrel
