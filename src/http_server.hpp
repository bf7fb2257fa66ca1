// The loopback HTTP/1.1 server (Boost.Beast), with no time-outs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api.hpp"

namespace castrel {

class HttpServer {
public:
    // Binds 127.0.0.1:port. On failure, err holds the system's error text.
    static std::unique_ptr<HttpServer> bind(std::int64_t port, std::string& err);
    virtual ~HttpServer() = default;
    // Serves until close(); every connection on a thread of its own.
    virtual void serve(Handler handler) = 0;
    // Closes the listener and every open connection at once; serve returns.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

}  // namespace castrel
