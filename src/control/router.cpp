// From a request to its handler: the target split and cleaned, the route
// matched, the method checked.
#include "control/router.hpp"

#include <boost/url/parse.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/actions.hpp"
#include "control/guard.hpp"
#include "control/responses.hpp"
#include "control/save_request.hpp"
#include "control/state_view.hpp"
#include "support/text.hpp"

namespace castrel {

namespace control {

namespace {

std::optional<Target> splitTarget(std::string_view t) {
    Target out;
    if (!t.empty() && t.front() == '/') {
        auto q = t.find('?');
        out.path = std::string(t.substr(0, q));
        if (q != std::string_view::npos) out.query = std::string(t.substr(q + 1));
        return out;
    }
    auto url = boost::urls::parse_absolute_uri(t);
    if (!url || !url->has_authority()) return std::nullopt;
    out.absolute = true;
    out.host = std::string(url->encoded_host_and_port());
    out.path = std::string(url->encoded_path());
    if (out.path.empty()) out.path = "/";
    if (out.path.front() != '/') return std::nullopt;
    out.query = std::string(url->encoded_query());
    return out;
}

bool isDotSegment(std::string_view s) { return s == "." || equalsIgnoreCaseAscii(s, "%2e"); }
bool isDotDotSegment(std::string_view s) {
    return s == ".." || equalsIgnoreCaseAscii(s, ".%2e") || equalsIgnoreCaseAscii(s, "%2e.") ||
           equalsIgnoreCaseAscii(s, "%2e%2e");
}

std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> segs;
    std::size_t start = 1;
    for (;;) {
        auto slash = path.find('/', start);
        segs.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segs;
}

// Lexical clean-up of an absolute path: doubled slashes, "." and ".." go;
// a trailing slash stays (except that "/" alone never grows one).
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    auto segs = splitSegments(path);
    for (auto s : segs) {
        if (s.empty() || isDotSegment(s)) continue;
        if (isDotDotSegment(s)) {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(s);
    }
    std::string out;
    for (auto s : kept) {
        out += '/';
        out += s;
    }
    if (out.empty()) return "/";
    // Only a written trailing slash stays: "/a/." cleans to "/a".
    if (segs.back().empty()) out += '/';
    return out;
}

// Bytes a Location header may carry as they are; the rest is escaped.
// Browsers read a "\" in a path as "/", so "/\evil.com" would leave the
// server: it is escaped too.
std::string escapeForHeader(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

HttpResponse redirect(const std::string& method, std::string location) {
    HttpResponse r;
    r.status = 301;
    r.headers.emplace_back("Location", location);
    if (method == "GET" || method == "HEAD") r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    if (method == "GET") r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    return r;
}

// ---- the router -------------------------------------------------------------------

enum class Route { page, icon, state, save, destAction, bulkAction, retry, quit, autostart };

struct Match {
    Route route;
    bool get;  // a GET route (answers HEAD too); else POST
    std::string id, act;
};

std::optional<Match> matchRoute(const std::vector<std::string>& s) {
    auto is = [&](std::size_t n) { return s.size() == n; };
    if (is(1) && s[0].empty()) return Match{Route::page, true, {}, {}};
    if (is(1) && s[0] == "favicon.ico") return Match{Route::icon, true, {}, {}};
    if (s.empty() || s[0] != "api") return std::nullopt;
    if (is(2) && s[1] == "state") return Match{Route::state, true, {}, {}};
    if (is(2) && s[1] == "dest") return Match{Route::save, false, {}, {}};
    if (is(4) && s[1] == "dest" && !s[2].empty() && !s[3].empty()) return Match{Route::destAction, false, s[2], s[3]};
    if (is(3) && s[1] == "all" && !s[2].empty()) return Match{Route::bulkAction, false, {}, s[2]};
    if (is(3) && s[1] == "retry" && !s[2].empty()) return Match{Route::retry, false, s[2], {}};
    if (is(2) && s[1] == "quit") return Match{Route::quit, false, {}, {}};
    if (is(3) && s[1] == "autostart" && !s[2].empty()) return Match{Route::autostart, false, {}, s[2]};
    return std::nullopt;
}

HttpResponse dispatch(App& app, const Match& m, const HttpRequest& req) {
    switch (m.route) {
        case Route::page:
            return page();
        case Route::icon:
            return icon();
        case Route::state:
            return state(app);
        case Route::save:
            return saveDest(app, req.body);
        case Route::destAction:
            return destAction(app, m.id, m.act);
        case Route::bulkAction:
            return bulkAction(app, m.act);
        case Route::retry:
            return retryAction(app, m.id);
        case Route::quit:
            return quit(app);
        case Route::autostart:
            return autostartAction(app, m.act);
    }
    return plainError(404, "404 page not found\n");
}

HttpResponse route(App& app, const HttpRequest& req, const Target& target) {
    std::string clean = cleanPath(target.path);
    if (clean != target.path) {
        std::string location = escapeForHeader(clean);
        if (!target.query.empty()) location += "?" + escapeForHeader(target.query);
        return redirect(req.method, std::move(location));
    }
    std::vector<std::string> segments;
    for (auto raw : splitSegments(target.path)) {
        auto seg = percentDecode(raw);
        if (!seg) return plainError(400, "400 Bad Request\n");
        segments.push_back(std::move(*seg));
    }
    auto m = matchRoute(segments);
    if (!m) return plainError(404, "404 page not found\n");
    bool allowed = m->get ? (req.method == "GET" || req.method == "HEAD") : req.method == "POST";
    if (!allowed) {
        auto r = plainError(405, "Method Not Allowed\n");
        r.headers.emplace_back("Allow", m->get ? "GET, HEAD" : "POST");
        return r;
    }
    return dispatch(app, *m, req);
}

HttpResponse handle(App& app, std::int64_t port, const HttpRequest& req) {
    auto target = splitTarget(req.target);
    if (auto refused = refusal(port, req, target)) return std::move(*refused);
    if (!target) return plainError(400, "400 Bad Request\n");
    return route(app, req, *target);
}

}  // namespace

}  // namespace control

Handler routes(App& app, std::int64_t port) {
    return [&app, port](const HttpRequest& req) {
        HttpResponse r = control::handle(app, port, req);
        addSecurityHeaders(r);
        if (req.method == "HEAD") r.headOnly = true;
        return r;
    };
}

Screen guard(std::int64_t port) {
    return [port](const HttpRequest& req) {
        auto refused = control::refusal(port, req, control::splitTarget(req.target));
        if (refused) {
            addSecurityHeaders(*refused);
            if (req.method == "HEAD") refused->headOnly = true;
        }
        return refused;
    };
}

}  // namespace castrel
