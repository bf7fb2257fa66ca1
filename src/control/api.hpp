// The control API: origin guard, router and handlers, independent of the
// HTTP library (the session in http_session.cpp adapts it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/peer_account.hpp"

namespace castrel {

struct App;

struct HttpRequest {
    std::string method;  // as received
    std::string target;  // the request target, path and query, still escaped
    std::string host;    // the Host header; empty when absent or given twice (an
                         // absolute-form target's own host wins over it)
    bool hasOrigin = false;
    std::string origin;  // the Origin header
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool headOnly = false;             // HEAD: send the headers, no body
    std::function<void()> afterWrite;  // run once the response has been sent (or failed)
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;
// Looks at a request's head alone (no body): the answer that refuses it, or
// nothing when it may go on.
using Screen = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// The two ends of an accepted connection.
struct ConnectionEnds {
    platform::rules::TcpEnd server, peer;
};
// Looks at a connection before anything of it is read: the answer that
// refuses it, after which it closes, or nothing when it may be served.
using Admission = std::function<std::optional<HttpResponse>(const ConnectionEnds&)>;

// The whole request handler; port is the control port in use (for the Host check).
Handler routes(App& app, std::int64_t port);
// The Host check and the origin guard of routes, for a head that waits for
// "100 Continue" before it sends its body.
Screen guard(std::int64_t port);

// Serves only programs of this program's own account: any local account can
// reach 127.0.0.1, and the state carries the key OBS publishes with. A
// refusal is logged once per streak of refusals, never per connection.
using AccountLookup = std::function<platform::PeerAccount(const ConnectionEnds&)>;
Admission ownAccountOnly(AccountLookup lookup = nullptr, std::function<void(std::string_view)> log = nullptr);

// The headers every answer carries, the HTTP server's own ones included.
void addSecurityHeaders(HttpResponse& r);

}  // namespace castrel
