// Who may be served: the own account, the names this machine uses for
// itself, the page's own origin.
#include "control/guard.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/responses.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/thread_safety.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace control {

namespace {

// Only the names this machine's own page, dock and browser use: a page of
// any other site whose name resolves to 127.0.0.1 arrives with its own name.
bool hostAllowed(std::string_view host, std::int64_t port) {
    std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
    std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || equalsIgnoreCaseAscii(name, "localhost");
}

// An origin is a scheme, a host and perhaps a port, nothing more: browsers
// never send a user, a path (not even "/"), a query or a fragment. The URL
// parser alone would read "http://127.0.0.1:5310.evil.com" as host, port and
// the path ".evil.com".
bool sameOrigin(const HttpRequest& r, std::string_view host) {
    if (!r.hasOrigin || r.origin.empty()) return true;
    auto url = boost::urls::parse_uri(r.origin);
    if (!url || !url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) return false;
    if (!url->encoded_path().empty() || url->has_query() || url->has_fragment()) return false;
    if (url->has_port() && url->port().empty()) return false;
    // Host with its port exactly as written: no case folding, no default port.
    return url->encoded_host_and_port() == host;
}

}  // namespace

std::optional<HttpResponse> refusal(std::int64_t port, const HttpRequest& req, const std::optional<Target>& target) {
    // An absolute-form target names the host itself, and that is the one served.
    std::string_view host = target && target->absolute ? std::string_view(target->host) : std::string_view(req.host);
    if (!hostAllowed(host, port)) return fail(403, texts::badOrigin);
    if (req.method != "GET" && !sameOrigin(req, host)) return fail(403, texts::badOrigin);
    return std::nullopt;
}

}  // namespace control

namespace {

constexpr std::string_view otherPolicy = "default-src 'none'; frame-ancestors 'none'";

}  // namespace

// On every answer: never framed, never read as another type than it says,
// never taken into a foreign page as an image or a script.
void addSecurityHeaders(HttpResponse& r) {
    auto has = [&](std::string_view name) {
        return std::any_of(r.headers.begin(), r.headers.end(),
                           [&](const auto& h) { return equalsIgnoreCaseAscii(h.first, name); });
    };
    if (!has("Content-Security-Policy")) r.headers.emplace_back("Content-Security-Policy", otherPolicy);
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

Admission ownAccountOnly(AccountLookup lookup, std::function<void(std::string_view)> log) {
    if (!lookup) {
        auto accounts = std::make_shared<platform::PeerAccounts>();
        lookup = [accounts](const ConnectionEnds& e) { return accounts->of(e.server, e.peer); };
    }
    if (!log) log = [](std::string_view line) { logLine(line); };
    struct Streak {
        Mutex mu;
        LogStreak lines GUARDED_BY(mu);
    };
    auto streak = std::make_shared<Streak>();
    return [lookup = std::move(lookup), log = std::move(log), streak](const ConnectionEnds& ends) {
        platform::PeerAccount account = lookup(ends);
        std::vector<std::string> lines;
        {
            LockGuard lock(streak->mu);
            lines = account.own ? streak->lines.ended()
                                : streak->lines.failed(std::string(texts::otherAccountLog) + " (" + account.who + ")");
        }
        for (const auto& l : lines) log(l);
        if (account.own) return std::optional<HttpResponse>();
        HttpResponse r = control::plainError(403, std::string(texts::otherAccount) + "\n");
        r.headers.emplace_back("Cache-Control", "no-store");
        addSecurityHeaders(r);
        return std::optional<HttpResponse>(std::move(r));
    };
}

}  // namespace castrel
