// The control API's handler, driven with requests directly, over a real App
// whose configuration file lives in a temporary folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "control/api.hpp"
#include "control/state_view.hpp"
#include "app.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "store/config.hpp"
#include "control/page.hpp"
#include "media/hub.hpp"
#include "platform/autostart.hpp"
#include "platform/environment.hpp"
#include "ts_builder.hpp"
#include "version.hpp"
#include "../support/scratch.hpp"

#if !defined(_WIN32)
#include <sodium.h>
#endif

using castrel::test::PrivateConfigHome;
using castrel::test::PrivateDataHome;
using castrel::test::readFile;
using castrel::test::TempDir;

using namespace castrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPort = 5999;  // the handler only compares it; nothing listens
const std::string kHost = "127.0.0.1:5999";

const std::string badOrigin = "Nguồn không hợp lệ";
const std::string badData = "Dữ liệu không hợp lệ";
const std::string noName = "Hãy đặt tên cho đích";
const std::string badScheme = "Địa chỉ máy chủ phải bắt đầu bằng rtmp:// hoặc rtmps://";
const std::string noDest = "Không có đích này";
const std::string badAction = "Lệnh không đúng";
const std::string bullets = "••••";

std::string header(const HttpResponse& r, std::string_view name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

bool hasHeader(const HttpResponse& r, std::string_view name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return true;
    return false;
}

boost::json::value parseBody(const HttpResponse& r) {
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n') << r.body;
    boost::json::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << "not valid JSON: " << r.body;
    return v;
}

std::string errorOf(const HttpResponse& r) {
    auto v = parseBody(r);
    if (!v.is_object() || !v.as_object().contains("error")) return "<no error member>";
    return std::string(v.at("error").as_string());
}

std::string text(const boost::json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

struct GuardCase {
    std::string method, target, host;
    std::optional<std::string> origin;
    int status;
};

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        app.saver.path = (tmp.path() / "config.json").string();
        app.cfg.httpPort = kPort;
        app.cfg.inPort = 1940;
        app.cfg.inKey = "inkey123";
        handler = routes(app, kPort);
    }

    HttpResponse send(std::string method, std::string target, std::string body = {},
                      std::optional<std::string> origin = std::nullopt, std::string host = kHost) {
        HttpRequest r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.host = std::move(host);
        r.hasOrigin = origin.has_value();
        r.origin = origin.value_or("");
        r.body = std::move(body);
        return handler(r);
    }
    HttpResponse get(std::string target) { return send("GET", std::move(target)); }
    HttpResponse post(std::string target, std::string body = {}) {
        return send("POST", std::move(target), std::move(body));
    }

    std::shared_ptr<Dest> addDest(std::string id, std::string name = "Kênh", std::string url = "rtmp://a.example/live",
                                  std::string key = "") {
        auto d = std::make_shared<Dest>();
        d->settings.id = std::move(id);
        d->settings.name = std::move(name);
        d->settings.url = std::move(url);
        d->settings.key = std::move(key);
        d->status.state = "off";
        if (!app.cfg.dests) app.cfg.dests.emplace();
        app.cfg.dests->push_back(d);
        return d;
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        if (app.cfg.dests)
            for (auto& d : *app.cfg.dests) out.push_back(d->settings.id);
        return out;
    }

    bool configWritten() { return fs::exists(app.saver.path); }
    void forgetConfig() { fs::remove(app.saver.path); }

    // Sends the case; checks its status and, for a refusal, the guard's own answer.
    HttpResponse sendGuarded(const GuardCase& c) {
        SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host + " Origin: " + c.origin.value_or("<none>"));
        auto r = send(c.method, c.target, {}, c.origin, c.host);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403 && c.method != "HEAD") {
            EXPECT_EQ(errorOf(r), badOrigin);
            EXPECT_EQ(header(r, "Content-Type"), "application/json");
        }
        return r;
    }

    boost::json::value stateObject() {
        auto r = get("/api/state");
        EXPECT_EQ(r.status, 200);
        return parseBody(r);
    }
    boost::json::value viewOf(std::string_view id) {
        auto s = stateObject();
        for (auto& v : s.at("dests").as_array())
            if (v.at("id").as_string() == id) return v;
        ADD_FAILURE() << "no view for " << id;
        return {};
    }

    TempDir tmp;
    PrivateDataHome dataHome{tmp.path()};
    PrivateConfigHome configHome{tmp.path()};
    App app;
    Handler handler;
};

// ---- router -------------------------------------------------------------------------

struct RouteCase {
    std::string method, target;
    int status;
    std::string body;      // expected exactly, when not empty
    std::string location;  // 301
    std::string allow;     // 405
};

TEST_F(Api, RouterAnswersByMethodAndPath) {
    const std::string notFound = "404 page not found\n";
    const std::string notAllowed = "Method Not Allowed\n";
    const RouteCase cases[] = {
        {"GET", "/index.html", 404, notFound, "", ""},
        {"GET", "/api", 404, notFound, "", ""},
        {"GET", "/api/state/", 404, notFound, "", ""},
        {"POST", "/api/dest/abc", 404, notFound, "", ""},
        {"POST", "/api/dest/abc/start/x", 404, notFound, "", ""},
        {"POST", "/api/all/start/", 404, notFound, "", ""},
        {"POST", "/api/all", 404, notFound, "", ""},
        {"GET", "/api/dest", 405, notAllowed, "", "POST"},
        {"GET", "/api/all/start", 405, notAllowed, "", "POST"},
        {"PUT", "/api/dest/x/start", 405, notAllowed, "", "POST"},
        {"POST", "/", 405, notAllowed, "", "GET, HEAD"},
        {"POST", "/api/state", 405, notAllowed, "", "GET, HEAD"},
        {"get", "/api/state", 405, notAllowed, "", "GET, HEAD"},
        {"POST", "/api//all/start", 301, "", "/api/all/start", ""},
        {"POST", "/api//all/start?x=1&y", 301, "", "/api/all/start?x=1&y", ""},
        {"GET", "/api/./state", 301, "", "/api/state", ""},
        {"GET", "/api/x/../state?q", 301, "", "/api/state?q", ""},
        {"GET", "/api/%2e%2E/api/state", 301, "", "/api/state", ""},
        {"GET", "/a/b/./", 301, "", "/a/b/", ""},
        {"GET", "/a/b/.", 301, "", "/a/b", ""},
        {"GET", "//", 301, "", "/", ""},
        {"GET", "/..", 301, "", "/", ""},
        {"GET", "/api//state?", 301, "", "/api/state", ""},
        {"POST", "/api/dest/%zz/start", 400, "", "", ""},
        {"POST", "/api/dest/%4/start", 400, "", "", ""},
        {"GET", "*", 400, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = send(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
        }
        if (!c.location.empty()) {
            EXPECT_EQ(header(r, "Location"), c.location);
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(header(r, "Allow"), c.allow);
        }
        if (c.status != 405) {
            EXPECT_FALSE(hasHeader(r, "Allow"));
        }
    }
}

TEST_F(Api, EveryRouteSucceeds) {
    addDest("d1");
    struct Case {
        std::string method, target, body;
    } cases[] = {
        {"GET", "/", ""},
        {"GET", "/api/state", ""},
        {"GET", "/api/state?x=%zz", ""},  // the query plays no part
        {"GET", "/api/st%61te", ""},      // segments compare decoded
        {"GET", "http://127.0.0.1:5999/api/state", ""},
        {"POST", "/api/dest", R"({"name":"n","url":"rtmp://x"})"},
        {"POST", "/api/dest/d1/start", "ignored body"},
        {"POST", "/api/all/stop", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = send(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        EXPECT_FALSE(r.headOnly);
    }
}

TEST_F(Api, PageAtRootOnly) {
    auto r = get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, controlPage());
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
}

TEST_F(Api, TheIconForTheBrowserTab) {
    auto r = get("/favicon.ico");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, programIcon());
    EXPECT_EQ(r.body.substr(0, 4), std::string("\0\0\1\0", 4)) << "an .ico file";
    EXPECT_EQ(header(r, "Content-Type"), "image/x-icon");
    EXPECT_NE(std::string(controlPage()).find("<link rel=\"icon\" href=\"/favicon.ico\">"), std::string::npos);
    EXPECT_EQ(post("/favicon.ico").status, 405);
}

TEST_F(Api, HeadIsAnsweredWithoutBody) {
    for (std::string target : {"/", "/api/state", "/api/dest", "/nowhere", "/a//b"}) {
        SCOPED_TRACE(target);
        auto head = send("HEAD", target);
        auto getr = send("GET", target);
        EXPECT_TRUE(head.headOnly);
        EXPECT_EQ(head.status, getr.status);
        EXPECT_EQ(header(head, "Content-Type"), header(getr, "Content-Type"));
    }
    EXPECT_EQ(send("HEAD", "/api/dest").status, 405);
    EXPECT_EQ(header(send("HEAD", "/api/dest"), "Allow"), "POST");
}

TEST_F(Api, RedirectBodyOnlyForGet) {
    auto g = send("GET", "/api//state");
    EXPECT_EQ(header(g, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(g.body, "<a href=\"/api/state\">Moved Permanently</a>.\n\n");
    auto p = send("POST", "/api//all/stop");
    EXPECT_TRUE(p.body.empty());
    EXPECT_FALSE(configWritten()) << "a redirect must not act";
}

TEST_F(Api, RedirectLocationCannotCarryRawControlBytes) {
    auto r = send("GET", std::string("/a//b\r\nX: y\x80"));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(header(r, "Location"), "/a/b%0D%0AX:%20y%80");
}

// Browsers read "\\" in a path as "/": a Location of "/\\evil.com" would
// send them to another host. Every redirect stays on this server.
TEST_F(Api, RedirectsStayOnThisServer) {
    const struct {
        std::string target, location;
    } cases[] = {
        {"/./\\evil.com", "/%5Cevil.com"}, {"//\\\\evil.com", "/%5C%5Cevil.com"}, {"/\\/evil.com/..", "/%5C"},
        {"/a//b?\\x", "/a/b?%5Cx"},        {"//evil.com", "/evil.com"},           {"///evil.com//", "/evil.com/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = send("GET", c.target);
        EXPECT_EQ(r.status, 301);
        const std::string location = header(r, "Location");
        EXPECT_EQ(location, c.location);
        ASSERT_FALSE(location.empty());
        EXPECT_EQ(location[0], '/');
        if (location.size() > 1) {
            EXPECT_NE(location[1], '/');
            EXPECT_NE(location[1], '\\');
        }
    }
}

// The page's own inline script and style run, nothing else does, and no
// page may frame it.
TEST_F(Api, ThePagesPolicyNamesItsOwnInlineScriptAndStyle) {
    auto r = send("GET", "/");
    ASSERT_EQ(r.status, 200);
    const std::string csp = header(r, "Content-Security-Policy");
    for (const char* part : {"default-src 'none'", "frame-ancestors 'none'", "connect-src 'self'", "base-uri 'none'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(header(r, "X-Frame-Options"), "DENY");
#if !defined(_WIN32)
    ASSERT_GE(sodium_init(), 0);
    const std::string_view page = controlPage();
    for (std::string tag : {"script", "style"}) {
        SCOPED_TRACE(tag);
        std::size_t from = 0, found = 0;
        const auto directive = csp.find(tag + "-src");
        ASSERT_NE(directive, std::string::npos);
        const std::string sources = csp.substr(directive, csp.find(';', directive) - directive);
        while ((from = page.find("<" + tag, from)) != std::string_view::npos) {
            const auto open = page.find('>', from) + 1;
            const auto close = page.find("</" + tag + ">", open);
            ASSERT_NE(close, std::string_view::npos);
            const std::string_view text = page.substr(open, close - open);
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
            sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
            EXPECT_NE(sources.find("'sha256-" + std::string(b64) + "'"), std::string::npos) << sources;
            ++found;
            from = close;
        }
        EXPECT_GT(found, 0u) << "the page has an inline " << tag;
    }
#endif
}

TEST_F(Api, IdAndActionAreWholeDecodedSegments) {
    auto slash = addDest("a/b");
    auto spaced = addDest("x y");
    EXPECT_EQ(post("/api/dest/a%2Fb/start").status, 200);
    EXPECT_TRUE(slash->settings.enabled);
    EXPECT_EQ(post("/api/dest/x%20y/st%61rt").status, 200);
    EXPECT_TRUE(spaced->settings.enabled);
    EXPECT_EQ(post("/api/dest/a/b/start").status, 404);  // one segment too many
}

// ---- Host check and origin guard --------------------------------------------------

TEST_F(Api, HostMustNameThisMachineAndPort) {
    const GuardCase cases[] = {
        {"GET", "/api/state", "127.0.0.1:5999", {}, 200},
        {"GET", "/api/state", "localhost:5999", {}, 200},
        {"GET", "/api/state", "LocalHost:5999", {}, 200},
        {"GET", "/api/state", "evil.example:5999", {}, 403},
        {"GET", "/api/state", "rebind.evil.example", {}, 403},
        {"GET", "/api/state", "127.0.0.1", {}, 403},
        {"GET", "/api/state", "127.0.0.1:5310", {}, 403},
        {"GET", "/api/state", "127.0.0.1:05999", {}, 403},
        {"GET", "/api/state", "[::1]:5999", {}, 403},
        {"GET", "/api/state", "", {}, 403},
        {"GET", "/", "evil.example:5999", {}, 403},
        {"GET", "/nowhere", "evil.example:5999", {}, 403},
        {"HEAD", "/api/state", "evil.example:5999", {}, 403},
        {"POST", "/api/all/start", "evil.example:5999", "http://evil.example:5999", 403},
        // the host of an absolute target is the one served
        {"GET", "http://evil.example:5999/api/state", "127.0.0.1:5999", {}, 403},
        {"GET", "http://localhost:5999/api/state", "evil.example", {}, 200},
    };
    for (const auto& c : cases) sendGuarded(c);
    EXPECT_FALSE(configWritten());
}

TEST_F(Api, OriginGuard) {
    const std::string foreign = "http://evil.example";
    const GuardCase cases[] = {
        {"GET", "/api/state", kHost, foreign, 200},
        {"GET", "/api/dest", kHost, foreign, 405},  // passes on to the router
        {"GET", "/api/dest", kHost, "null", 405},
        {"HEAD", "/", kHost, foreign, 403},
        {"POST", "/api/all/stop", kHost, foreign, 403},
        {"POST", "/nowhere", kHost, foreign, 403},  // not 404
        {"POST", "/api/all/stop", kHost, "null", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:6000", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1", 403},
        {"POST", "/api/all/stop", kHost, "http://localhost:5999", 403},
        {"POST", "/api/all/stop", "localhost:5999", "http://127.0.0.1:5999", 403},
        {"POST", "/api/all/stop", "localhost:5999", "http://LOCALHOST:5999", 403},
        {"POST", "/api/all/stop", kHost, "http://[::1", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999 x", 403},
        {"POST", "/api/all/stop", kHost, {}, 200},
        {"POST", "/api/all/stop", kHost, "", 200},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999", 200},
        {"POST", "/api/all/stop", kHost, "https://127.0.0.1:5999", 200},  // the scheme is not compared
        // not an origin at all, though a URL parser reads a host and port in each
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999.evil.com", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999x", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999/page?x", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999/", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999?", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:5999#", 403},
        {"POST", "/api/all/stop", kHost, "http://user@127.0.0.1:5999", 403},
        {"POST", "/api/all/stop", kHost, "http:127.0.0.1:5999", 403},
        {"POST", "/api/all/stop", kHost, "//127.0.0.1:5999", 403},
        {"POST", "/api/all/stop", kHost, "http://127.0.0.1:+5999", 403},
        {"POST", "/api/all/stop", "localhost:5999", "http://localhost:5999", 200},
        {"POST", "/api/all/stop", "LOCALHOST:5999", "http://LOCALHOST:5999", 200},
        {"HEAD", "/", kHost, "http://127.0.0.1:5999", 200},
        {"DELETE", "/api/state", kHost, foreign, 403},
    };
    for (const auto& c : cases) sendGuarded(c);
}

TEST_F(Api, RejectedOriginChangesNothing) {
    auto d = addDest("d1");
    auto r = send("POST", "/api/dest/d1/start", {}, "http://evil.example", kHost);
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(d->settings.enabled);
    EXPECT_FALSE(d->cancel.has_value());
    EXPECT_FALSE(configWritten());
}

// ---- quitting and start at sign-in -------------------------------------------------

TEST_F(Api, QuitAnswersFirstAndFiresTheTokenOnlyOnceWritten) {
    auto r = send("POST", "/api/quit", {}, "http://127.0.0.1:5999", kHost);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_FALSE(app.ctx.fired()) << "the answer is not out yet";
    ASSERT_TRUE(r.afterWrite);
    r.afterWrite();
    EXPECT_TRUE(app.ctx.fired());
}

// What could end the program or write outside its folder answers only the
// page's own origin on this machine's names.
TEST_F(Api, QuitAndAutostartAreGuardedLikeEveryPost) {
    const std::string exe = platform::executablePath();
    const GuardCase cases[] = {
        {"POST", "/api/quit", kHost, "http://evil.example", 403},
        {"POST", "/api/quit", kHost, "null", 403},
        {"POST", "/api/quit", kHost, "http://127.0.0.1:6000", 403},
        {"POST", "/api/quit", "evil.example:5999", "http://evil.example:5999", 403},
        {"POST", "/api/quit", "evil.example:5999", {}, 403},
        {"POST", "/api/quit", "127.0.0.1:5310", {}, 403},
        {"HEAD", "/api/quit", kHost, "http://evil.example", 403},
        {"GET", "/api/quit", kHost, {}, 405},
        {"GET", "/api/autostart/on", kHost, "http://evil.example", 405},
        {"POST", "/api/autostart/on", kHost, "http://evil.example", 403},
        {"POST", "/api/autostart/on", "rebind.evil.example", {}, 403},
        {"POST", "/api/retry/d1", kHost, "http://evil.example", 403},
        {"HEAD", "/api/retry/d1", kHost, "http://evil.example", 403},
        {"GET", "/api/retry/d1", kHost, {}, 405},
        {"POST", "/api/retry", kHost, {}, 404},
        {"POST", "/api/quit/now", kHost, {}, 404},
        {"POST", "/api/autostart", kHost, {}, 404},
    };
    for (const auto& c : cases) EXPECT_FALSE(sendGuarded(c).afterWrite) << c.target;
    EXPECT_FALSE(app.ctx.fired());
    EXPECT_FALSE(platform::autostartEnabled(exe));
    EXPECT_FALSE(configWritten());
}

TEST_F(Api, AutostartSwitchShowsInTheState) {
    const std::string exe = platform::executablePath();
    EXPECT_FALSE(stateObject().at("autostart").as_bool());

    auto on = post("/api/autostart/on");
    EXPECT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(on.body, "{\"ok\":true}\n");
    EXPECT_TRUE(platform::autostartEnabled(exe));
    EXPECT_TRUE(stateObject().at("autostart").as_bool());

    auto wrong = post("/api/autostart/On");
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(errorOf(wrong), badAction);
    EXPECT_TRUE(platform::autostartEnabled(exe)) << "a wrong word changes nothing";

    EXPECT_EQ(post("/api/autostart/off").status, 200);
    EXPECT_FALSE(platform::autostartEnabled(exe));
    EXPECT_FALSE(stateObject().at("autostart").as_bool());
    EXPECT_FALSE(configWritten()) << "the switch lives outside config.json";
}

// ---- state ----------------------------------------------------------------------------

TEST_F(Api, StateOfAnEmptyList) {
    app.ffmpeg.missing = "đặt ffmpeg cạnh app";  // found at start-up, when there is no ffmpeg
    for (bool listExists : {false, true}) {
        if (listExists) app.cfg.dests.emplace();
        auto r = get("/api/state");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(header(r, "Content-Type"), "application/json");
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        EXPECT_EQ(
            r.body,
            R"({"autostart":false,"dests":[],"ffmpeg":false,"ffmpegError":"","ffmpegMissing":"đặt ffmpeg cạnh app",)"
            R"("ffmpegPath":"","ffmpegTooOld":false,"ffmpegVersion":"",)"
            R"("inPortRefused":false,"inPortTaken":false,"input":false,"inputQuiet":0,"inputUnreadable":false,"key":"inkey123",)"
            R"("listening":false,"logElsewhere":false,"logFile":"","saveError":"","server":"rtmp://127.0.0.1:1940/live","stream":null,)"
            R"("version":")" +
                std::string(castrel::programVersion) + "\"}\n");
    }
}

TEST_F(Api, DestViewMembersInOrder) {
    auto d = addDest("d1", "Kênh chính", "rtmp://a.example/live", "secretkey");
    d->settings.preset = "YouTube";
    d->settings.enabled = true;
    d->status.state = "error";
    d->status.msg = "lỗi";
    d->status.bytes = 1234;
    app.ffmpeg.path = "/opt/ffmpeg";
    app.ffmpeg.version = {"3.4.11", 3};
    app.hub.setUp(true);
    auto r = get("/api/state");
    EXPECT_EQ(
        r.body,
        R"({"autostart":false,"dests":[{"id":"d1","name":"Kênh chính","preset":"YouTube","url":"rtmp://a.example/live",)"
        R"("keyHint":"sec••••ey","hasKey":true,"keyLost":false,"enabled":true,"state":"error","msg":"lỗi",)"
        R"("kbps":0,"bytes":1234,"secs":0,"slow":false,"failures":0,"retryIn":0,"videoDropped":0,"behind":0,"why":"",)"
        R"("missing":[]}],"ffmpeg":true,"ffmpegError":"","ffmpegMissing":"","ffmpegPath":"/opt/ffmpeg","ffmpegTooOld":true,)"
        R"("ffmpegVersion":"3.4.11","inPortRefused":false,"inPortTaken":false,"input":false,"inputQuiet":0,"inputUnreadable":false,)"
        R"("key":"inkey123","listening":true,"logElsewhere":false,"logFile":"","saveError":"","server":"rtmp://127.0.0.1:1940/live","stream":null,)"
        R"("version":")" +
            std::string(castrel::programVersion) + "\"}\n");
}

// A live destination whose output lacks a stream after its restart: the
// card says which, the members name it; once it is no longer live, neither.
TEST_F(Api, ALiveDestinationWithoutAStreamSaysWhich) {
    auto d = addDest("d1", "Kênh chính", "rtmp://a.example/live", "secretkey");
    struct Case {
        const char* state;
        int missing;
        const char* msg;
        const char* members;
    } cases[] = {
        {"live", castrel::track::audio, "đang phát không có tiếng", R"("missing":["audio"])"},
        {"live", castrel::track::video, "đang phát không có hình", R"("missing":["video"])"},
        {"live", castrel::track::audio | castrel::track::video, "đang phát không có hình, không có tiếng",
         R"("missing":["video","audio"])"},
        {"live", 0, "", R"("missing":[])"},
        {"error", castrel::track::audio, "lỗi", R"("missing":[])"},
    };
    for (const Case& c : cases) {
        {
            castrel::LockGuard lock(d->mu);
            d->status.state = c.state;
            d->status.msg = std::string(c.state) == "error" ? "lỗi" : "";
            d->status.missing = c.missing;
        }
        const std::string body = get("/api/state").body;
        EXPECT_NE(body.find(std::string(R"("msg":")") + c.msg + "\""), std::string::npos) << body;
        EXPECT_NE(body.find(c.members), std::string::npos) << body;
    }
}

// Found but unable to run: the state says why and what to do.
TEST_F(Api, StateTellsOfAnFFmpegThatCannotRun) {
    app.ffmpeg.path = "/opt/ffmpeg";
    auto r = get("/api/state");
    EXPECT_NE(r.body.find(R"("ffmpeg":true,"ffmpegError":"",)"), std::string::npos) << r.body;
    app.ffmpeg.failure = "exit status 0xc0000135";
    r = get("/api/state");
    std::string advice;
    for (char c : ffmpegUnusableAdvice()) advice += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string want = R"("ffmpeg":true,"ffmpegError":")" + advice + R"(","ffmpegMissing":"","ffmpegPath")";
    EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
    EXPECT_NE(ffmpegUnusableAdvice().find("không chạy được (thiếu DLL?): hãy "), std::string::npos);
}

TEST_F(Api, StateNeverCarriesAStoredKey) {
    addDest("d1", "n", "rtmp://x", "TOPSECRETKEY");
    auto r = get("/api/state");
    EXPECT_EQ(r.body.find("TOPSECRETKEY"), std::string::npos);
    EXPECT_EQ(text(viewOf("d1"), "keyHint"), "TOP" + bullets + "EY");
}

TEST_F(Api, KeyHintCountsBytes) {
    const struct {
        std::string key, hint;
    } cases[] = {
        {"", ""},
        {"a", bullets},
        {"abcdef", bullets},
        {"abcdefg", "abc" + bullets + "fg"},
        {"ẢẢ", bullets},  // 6 bytes, 2 characters
        {"ẢẢẢ", "Ả" + bullets + "\uFFFD\uFFFD"},
        // cut inside a character at both ends: the cut bytes come out as U+FFFD
        {"aẢbcẢ", "a\uFFFD\uFFFD" + bullets + "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        app.cfg.dests.reset();
        addDest("d", "n", "rtmp://x", c.key);
        auto v = viewOf("d");
        EXPECT_EQ(text(v, "keyHint"), c.hint);
        EXPECT_EQ(v.at("hasKey").as_bool(), !c.key.empty());
    }
}

TEST_F(Api, LostKeyCountsAsAKeyWithoutHintAndIsTold) {
    auto d = addDest("d1");
    d->settings.lostKey = "sealed:AAAA";
    auto v = viewOf("d1");
    EXPECT_TRUE(v.at("hasKey").as_bool());
    EXPECT_TRUE(v.at("keyLost").as_bool());
    EXPECT_EQ(text(v, "keyHint"), "");

    // A key entered anew makes it a key like any other.
    ASSERT_EQ(post("/api/dest", R"({"id":"d1","name":"n","url":"rtmp://a/live","key":"fresh-key"})").status, 200);
    v = viewOf("d1");
    EXPECT_FALSE(v.at("keyLost").as_bool());
    EXPECT_EQ(text(v, "keyHint"), "fre" + bullets + "ey");
}

TEST_F(Api, StateWordSecondsAndText) {
    auto d = addDest("d1");
    const struct {
        std::string word, shown;
        std::chrono::milliseconds ago;
        std::int64_t secs;
    } cases[] = {
        {"", "off", 5000ms, 0},        {"live", "live", 2900ms, 2},
        {"live", "live", 500ms, 0},    {"connecting", "connecting", 5000ms, 0},
        {"error", "error", 5000ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        {
            std::lock_guard lock(d->mu);
            d->status.state = c.word;
            d->status.started = std::chrono::steady_clock::now() - c.ago;
        }
        auto v = viewOf("d1");
        EXPECT_EQ(text(v, "state"), c.shown);
        EXPECT_EQ(v.at("secs").as_int64(), c.secs);
    }
}

TEST_F(Api, SlowOnlyWithACurrentSubscriberThatDropped) {
    auto d = addDest("d1");
    auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    EXPECT_FALSE(viewOf("d1").at("slow").as_bool()) << "no relay attempt";
    auto s = std::make_shared<Subscriber>();
    {
        std::lock_guard lock(d->mu);
        d->subscriber = s;
    }
    EXPECT_FALSE(viewOf("d1").at("slow").as_bool()) << "never dropped";
    s->lastSkip = nowNs();
    EXPECT_TRUE(viewOf("d1").at("slow").as_bool());
    s->lastSkip = nowNs() - std::chrono::nanoseconds(11s).count();
    EXPECT_FALSE(viewOf("d1").at("slow").as_bool()) << "dropped too long ago";
    s->lastSkip = nowNs();
    {
        std::lock_guard lock(d->mu);
        d->subscriber.reset();
    }
    EXPECT_FALSE(viewOf("d1").at("slow").as_bool()) << "the attempt is over";
}

TEST_F(Api, InputAndListeningFromTheHub) {
    auto s = stateObject();
    EXPECT_FALSE(s.at("input").as_bool());
    EXPECT_FALSE(s.at("listening").as_bool());
    app.hub.setUp(true);
    app.hub.push(std::make_shared<const std::vector<std::uint8_t>>(188, std::uint8_t(0xFF)));
    s = stateObject();
    EXPECT_TRUE(s.at("input").as_bool());
    EXPECT_TRUE(s.at("listening").as_bool());
}

// The input still counts as live seconds after its last data; how long it
// has been quiet says that OBS has just stopped, and is 0 once it is not live.
TEST_F(Api, HowLongTheLiveInputHasBeenQuiet) {
    auto now = std::chrono::steady_clock::now();
    HubClocks clocks;
    clocks.mono = [&] { return now; };
    App timed(clocks);
    auto stateOf = [&] { return boost::json::parse(control::state(timed).body); };
    auto quiet = [&] { return stateOf().at("inputQuiet").to_number<double>(); };
    EXPECT_EQ(quiet(), 0) << "nothing ever came";
    timed.hub.setUp(true);
    timed.hub.push(std::make_shared<const std::vector<std::uint8_t>>(188, std::uint8_t(0xFF)));
    EXPECT_EQ(quiet(), 0);
    now += 1250ms;
    EXPECT_TRUE(stateOf().at("input").as_bool()) << "still live";
    EXPECT_DOUBLE_EQ(quiet(), 1.2) << "tenths, rounded down";
    timed.hub.push(std::make_shared<const std::vector<std::uint8_t>>(188, std::uint8_t(0xFF)));
    EXPECT_EQ(quiet(), 0) << "data again";
    now += 10s;
    auto s = stateOf();
    EXPECT_FALSE(s.at("input").as_bool());
    EXPECT_EQ(s.at("inputQuiet").to_number<double>(), 0) << "no longer live";
}

// Another program holds OBS's port: each new ingest child runs a moment before
// it fails to bind, and must not count as listening meanwhile.
TEST_F(Api, APortTakenIsToldAndItsChildrenNeverCountAsListening) {
    using Clock = std::chrono::steady_clock;
    auto seen = [&] {
        auto s = stateObject();
        return std::pair{s.at("listening").as_bool(), s.at("inPortTaken").as_bool()};
    };
    app.ingestPort.launched(Clock::now());
    app.hub.setUp(true);
    EXPECT_EQ(seen(), std::pair(true, false)) << "a first child is trusted";
    app.hub.setUp(false);
    EXPECT_TRUE(app.ingestPort.ended(BindFailure::inUse)) << "a streak begins";
    EXPECT_EQ(seen(), std::pair(false, true));
    app.ingestPort.launched(Clock::now());
    app.hub.setUp(true);
    EXPECT_EQ(seen(), std::pair(false, true)) << "the next child, just started";
    app.hub.setUp(false);
    EXPECT_FALSE(app.ingestPort.ended(BindFailure::inUse)) << "the same streak";
    // The port is free again: a child that has run past the settling time did bind.
    app.ingestPort.launched(Clock::now() - IngestPort::settle);
    app.hub.setUp(true);
    EXPECT_EQ(seen(), std::pair(true, false));
    app.hub.setUp(false);
    EXPECT_FALSE(app.ingestPort.ended(BindFailure::none));
    EXPECT_EQ(seen(), std::pair(false, false));
    EXPECT_TRUE(app.ingestPort.ended(BindFailure::inUse)) << "a new streak";
}

// The system refusing the port is told as a taken port, with its own cause,
// and a change of cause within a streak is told again.
TEST_F(Api, APortTheSystemRefusesIsToldApart) {
    auto refused = [&] { return stateObject().at("inPortRefused").as_bool(); };
    EXPECT_FALSE(refused());
    EXPECT_TRUE(app.ingestPort.ended(BindFailure::refused));
    EXPECT_TRUE(stateObject().at("inPortTaken").as_bool());
    EXPECT_TRUE(refused());
    EXPECT_FALSE(app.ingestPort.ended(BindFailure::refused)) << "the same streak";
    EXPECT_TRUE(app.ingestPort.ended(BindFailure::inUse)) << "another cause, told";
    EXPECT_FALSE(refused());
    EXPECT_FALSE(app.ingestPort.ended(BindFailure::none));
    EXPECT_FALSE(stateObject().at("inPortTaken").as_bool());
}

TEST_F(Api, RetryNeedsAKnownDestinationAndSavesNothing) {
    addDest("d1");
    auto none = post("/api/retry/d2");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(errorOf(none), "Không có đích này");
    auto r = post("/api/retry/d1", "ignored body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_FALSE(configWritten());
}

TEST_F(Api, StreamWhileTheInputIsLiveWithUnknownsAsNull) {
    EXPECT_TRUE(stateObject().at("stream").is_null()) << "no input";
    app.hub.push(tsb::chunk({tsb::pat({{1, tsb::pmtPID}}), tsb::pmt(tsb::pmtPID, {{tsb::streamH264, tsb::videoPID},
                                                                                  {tsb::streamAAC, tsb::audioPID}})}));
    auto s = stateObject().at("stream").as_object();
    std::vector<std::string> names;
    for (auto& m : s) names.emplace_back(m.key());
    EXPECT_EQ(names, (std::vector<std::string>{"videoCodec", "width", "height", "fps", "keyframeInterval",
                                               "intraRefresh", "videoKbps", "audioCodec", "sampleRate", "channels",
                                               "audioKbps", "noVideo", "noAudio"}));
    EXPECT_EQ(s.at("videoCodec").as_string(), "h264");
    EXPECT_EQ(s.at("audioCodec").as_string(), "aac");
    EXPECT_TRUE(s.at("width").is_null() && s.at("keyframeInterval").is_null() && s.at("sampleRate").is_null());
    EXPECT_FALSE(s.at("noVideo").as_bool()) << "just begun";
    EXPECT_FALSE(s.at("noAudio").as_bool()) << "just begun";
}

TEST_F(Api, FailuresCountdownAndExplanation) {
    auto d = addDest("d1");
    Token t;
    d->failedIf(t, "rtmp://a.example/live/***: Input/output error", "Máy chủ từ chối", 12s);
    d->failedIf(t, "rtmp://a.example/live/***: Input/output error", "Máy chủ từ chối", 12s);
    auto v = viewOf("d1");
    EXPECT_EQ(v.at("failures").as_int64(), 2);
    EXPECT_EQ(v.at("retryIn").as_int64(), 12);
    EXPECT_EQ(text(v, "why"), "Máy chủ từ chối");
    EXPECT_EQ(text(v, "msg"), "rtmp://a.example/live/***: Input/output error");
    d->setIf(t, "connecting", "Đang kết nối…");
    v = viewOf("d1");
    EXPECT_EQ(v.at("retryIn").as_int64(), 0) << "the next attempt has begun";
    EXPECT_EQ(text(v, "why"), "");
    EXPECT_EQ(v.at("failures").as_int64(), 2) << "counted until switched on again";
    t.cancel();
    EXPECT_FALSE(d->failedIf(t, "late", "", 3s));
    EXPECT_EQ(viewOf("d1").at("failures").as_int64(), 2);
}

TEST_F(Api, ShareOfVideoDroppedOverTheLastSeconds) {
    auto d = addDest("d1");
    auto s = std::make_shared<Subscriber>();
    {
        std::lock_guard lock(d->mu);
        d->subscriber = s;
    }
    EXPECT_EQ(boost::json::value_to<double>(viewOf("d1").at("videoDropped")), 0);
    s->videoSeen = 1000;
    s->videoDropped = 250;
    EXPECT_EQ(boost::json::value_to<double>(viewOf("d1").at("videoDropped")), 25);
}

TEST_F(Api, TextsReadBackUnchanged) {
    addDest("d1", "<b>Tom & Jerry</b> \u2028 \"q\" \\", "rtmp://a.example/live?x=1&y=<2>", "k");
    auto r = get("/api/state");
    EXPECT_EQ(r.body.find('<'), std::string::npos);
    EXPECT_EQ(r.body.find('&'), std::string::npos);
    auto v = viewOf("d1");
    EXPECT_EQ(text(v, "name"), "<b>Tom & Jerry</b> \u2028 \"q\" \\");
    EXPECT_EQ(text(v, "url"), "rtmp://a.example/live?x=1&y=<2>");
}

// A key pasted into the address, with the key field left empty, is masked
// in the state as a key is; one in its own field leaves the address alone.
TEST_F(Api, KeyInTheAddressNeverReachesTheState) {
    const struct {
        const char* url;
        const char* key;
        const char* shown;
    } cases[] = {
        {"rtmp://a.rtmp.youtube.com/live2/SECRET-abcd", "", "rtmp://a.rtmp.youtube.com/live2/***"},
        {"rtmps://live-api-s.facebook.com:443/rtmp/FB-SECRET-0/", "", "rtmps://live-api-s.facebook.com:443/rtmp/***/"},
        {"rtmp://h.example/app?auth=SECRET", "", "rtmp://h.example/app?***"},
        {"rtmp://h.example/live", "", "rtmp://h.example/live"},
        {"rtmp://h.example/live/room", "SECRETKEY", "rtmp://h.example/live/room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        app.cfg.dests.reset();
        auto d = addDest("d1", "n", c.url, c.key);
        EXPECT_EQ(text(viewOf("d1"), "url"), c.shown);
        EXPECT_EQ(get("/api/state").body.find("SECRET"), std::string::npos);
        EXPECT_EQ(d->settings.url, c.url) << "only the view is masked";
    }
}

// The page sends the address back as it was shown: the key in it is kept,
// also under another server, and goes to the key's place; a new address
// replaces it. Only a change of where it publishes restarts a running one.
TEST_F(Api, AddressSentBackAsShownKeepsTheKeyInIt) {
    const struct {
        const char* sent;
        const char* stored;
        bool restart;
    } cases[] = {
        {"rtmp://a.example/live/***", "rtmp://a.example/live/K-1", false},
        {"rtmp://b.example/live/***", "rtmp://b.example/live/K-1", true},
        {"rtmp://a.example/live/K-2", "rtmp://a.example/live/K-2", true},
        {"rtmp://a.example/live", "rtmp://a.example/live", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        app.cfg.dests.reset();
        auto d = addDest("d1", "n", "rtmp://a.example/live/K-1");
        d->settings.enabled = true;
        app.workers.start(d);
        Token before = [&] {
            std::lock_guard lock(d->mu);
            return *d->cancel;
        }();
        ASSERT_EQ(post("/api/dest", std::string(R"({"id":"d1","name":"n","url":")") + c.sent + R"("})").status, 200);
        EXPECT_EQ(d->target(), c.stored);
        EXPECT_EQ(d->settings.url.find("K-"), std::string::npos) << d->settings.url;
        EXPECT_EQ(before.fired(), c.restart);
        app.workers.stop(d);
    }
    // With a key in its field the address is shown, and so stored, as it is.
    app.cfg.dests.reset();
    auto d = addDest("d1", "n", "rtmp://a.example/live/room", "k");
    ASSERT_EQ(post("/api/dest", R"({"id":"d1","name":"n","url":"rtmp://a.example/live/***"})").status, 200);
    EXPECT_EQ(d->settings.url, "rtmp://a.example/live/***");
}

TEST_F(Api, DestsInListOrder) {
    for (auto id : {"c", "a", "b"}) addDest(id);
    auto s = stateObject();
    std::vector<std::string> seen;
    for (auto& v : s.at("dests").as_array()) seen.push_back(text(v, "id"));
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a", "b"}));
}

// ---- save1: rejections ------------------------------------------------------------------

std::string bodyOfSize(std::size_t total, std::string_view tail = "") {
    // {"name":"n","url":"rtmp://x","pad":"xxx…"} + tail, exactly total bytes
    std::string head = R"({"name":"n","url":"rtmp://x","pad":")";
    std::string close = "\"}";
    std::string pad(total - head.size() - close.size() - tail.size(), 'x');
    return head + pad + close + std::string(tail);
}

TEST_F(Api, SaveRejectsInOrderOfItsChecks) {
    addDest("d1");
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"", badData},
        {"   \n", badData},
        {"{", badData},
        {R"({"name":"n","url":"rtmp://x")", badData},
        {"[]", badData},
        {R"([{"name":"n","url":"rtmp://x"}])", badData},
        {R"("text")", badData},
        {"42", badData},
        {"true", badData},
        {"nul", badData},
        {R"({"name":1,"url":"rtmp://x"})", badData},
        {R"({"name":"n","url":["rtmp://x"]})", badData},
        {R"({"name":"n","url":"rtmp://x","KEY":true})", badData},
        {R"({"name":"n","url":"rtmp://x","id":{}})", badData},
        {R"({"name":"n","url":"rtmp://x","preset":2.5})", badData},
        {R"({"name":"n","name":7,"url":"rtmp://x"})", badData},
        {R"({"name":"n","url":"rtmp://x",})", badData},
        {"\xEF\xBB\xBF{\"name\":\"n\",\"url\":\"rtmp://x\"}", badData},
        {bodyOfSize(65537), badData},  // the first value ends past byte 65,536
        {"null", noName},
        {"{}", noName},
        {R"({"name":null,"url":"rtmp://x"})", noName},
        {R"({"name":" \t\n\u00a0\u3000\u2003\u0085 ","url":"rtmp://x"})", noName},
        {R"({"name":"  ","url":"ftp://x"})", noName},  // the name is checked first
        {R"({"name":"n"})", badScheme},
        {R"({"name":"n","url":"http://x"})", badScheme},
        {R"({"name":"n","url":"rtmp:/x"})", badScheme},
        {R"({"name":"n","url":"rtmpx://x"})", badScheme},
        {R"({"name":"n","url":"x rtmp://x"})", badScheme},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        auto r = post("/api/dest", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(errorOf(r), c.message);
        EXPECT_EQ(header(r, "Content-Type"), "application/json");
        EXPECT_EQ(ids(), std::vector<std::string>{"d1"});
        EXPECT_FALSE(configWritten());
    }
}

// ---- save1: accepted -----------------------------------------------------------------------

TEST_F(Api, CreateGivesAFreshIdDisabledAndOff) {
    addDest("first");
    auto r =
        post("/api/dest", R"({"id":"nosuch","name":"  Kênh phụ ","preset":"YouTube","url":" RTMP://a.example/live )"
                          R"(","key":"\u3000key1 "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    auto id = text(parseBody(r), "id");
    EXPECT_EQ(id.size(), 10u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(ids(), (std::vector<std::string>{"first", id}));

    auto d = app.cfg.dests->back();
    EXPECT_EQ(d->settings.name, "Kênh phụ");
    EXPECT_EQ(d->settings.preset, "YouTube");
    EXPECT_EQ(d->settings.url, "RTMP://a.example/live");  // capitals kept
    EXPECT_EQ(d->settings.key, "key1");
    EXPECT_FALSE(d->settings.enabled);
    EXPECT_FALSE(d->cancel.has_value());
    auto v = viewOf(id);
    EXPECT_EQ(text(v, "state"), "off");
    EXPECT_FALSE(v.at("enabled").as_bool());
    EXPECT_TRUE(configWritten());

    auto again = post("/api/dest", R"({"name":"n","url":"rtmps://b"})");
    EXPECT_NE(text(parseBody(again), "id"), id);
    EXPECT_EQ(ids().size(), 3u);
}

TEST_F(Api, MembersMatchWithoutRegardToCase) {
    auto d = addDest("d1");
    const struct {
        std::string body;
        std::string name, preset, url, key;
    } cases[] = {
        {R"({"ID":"d1","NAME":"A","Preset":"p","Url":"rtmp://u","kEY":"k"})", "A", "p", "rtmp://u", "k"},
        // the last of a doubled member counts; null empties; unknown members are skipped
        {R"({"id":"d1","name":"x","Name":"B","preset":null,"url":"rtmp://v","other":[1,{"a":null}]})", "B", "",
         "rtmp://v", "k"},
        // Unicode case folding of member names: Kelvin sign, long s, dotless i
        {"{\"\xC4\xB1"
         "d\":\"d1\",\"name\":\"C\",\"pre\xC5\xBF"
         "et\":\"q\",\"url\":\"rtmp://w\",\"\xE2\x84\xAA"
         "ey\":\"k2\"}",
         "C", "q", "rtmp://w", "k2"},
        // a valid object followed by anything at all
        {R"({"id":"d1","name":"D","url":"rtmp://z"} trailing {[ junk)", "D", "", "rtmp://z", "k2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/api/dest", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(text(parseBody(r), "id"), "d1");
        EXPECT_EQ(d->settings.name, c.name);
        EXPECT_EQ(d->settings.preset, c.preset);
        EXPECT_EQ(d->settings.url, c.url);
        EXPECT_EQ(d->settings.key, c.key);
    }
    EXPECT_EQ(ids(), std::vector<std::string>{"d1"});
}

TEST_F(Api, BodyIsReadUpToItsLimit) {
    // the first value ends exactly at byte 65,536; what follows is never read
    auto r = post("/api/dest", bodyOfSize(65536 + 9, "!!garbage"));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
}

TEST_F(Api, InvalidUtf8InTextsBecomesReplacementCharacters) {
    auto r = post("/api/dest", "{\"name\":\"a\xFF\xC3\",\"url\":\"rtmp://x/\xE1\xBA\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = app.cfg.dests->back();
    EXPECT_EQ(d->settings.name, "a\uFFFD\uFFFD");
    EXPECT_EQ(d->settings.url, "rtmp://x/\uFFFD\uFFFD");
}

// The body's lone surrogates read as U+FFFD instead of refusing the request;
// a pair and an escaped backslash stay as they are.
TEST_F(Api, LoneSurrogatesInABodyBecomeReplacementCharacters) {
    auto r = post("/api/dest", R"({"name":"a\ud800\u0041","url":"rtmp://x/\udc00","key":"\\ud800\ud83d\ude00x"})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = app.cfg.dests->back();
    EXPECT_EQ(d->settings.name, "a\uFFFDA");
    EXPECT_EQ(d->settings.url, "rtmp://x/\uFFFD");
    EXPECT_EQ(d->settings.key, "\\ud800\U0001F600x");
    // Past the end of the first value nothing is looked at, surrogates or not.
    r = post("/api/dest", R"({"name":"b","url":"rtmp://y"} "\ud800 trailing)");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(errorOf(post("/api/dest", R"({"name":"c","url":"rtmp://z","key":\ud800})")), "Dữ liệu không hợp lệ");
}

TEST_F(Api, EmptyKeyKeepsTheStoredKey) {
    auto d = addDest("d1", "n", "rtmp://x", "oldkey");
    for (std::string body :
         {R"({"id":"d1","name":"n2","url":"rtmp://x","key":""})",
          R"({"id":"d1","name":"n3","url":"rtmp://x","key":"   "})",
          R"({"id":"d1","name":"n4","url":"rtmp://x","key":null})", R"({"id":"d1","name":"n5","url":"rtmp://x"})"}) {
        SCOPED_TRACE(body);
        ASSERT_EQ(post("/api/dest", body).status, 200);
        EXPECT_EQ(d->settings.key, "oldkey");
    }
    EXPECT_EQ(d->settings.name, "n5");
}

TEST_F(Api, NewKeyMakesALostKeyUsable) {
    auto d = addDest("d1");
    d->settings.lostKey = "sealed:unreadable";
    ASSERT_EQ(post("/api/dest", R"({"id":"d1","name":"n","url":"rtmp://x"})").status, 200);
    EXPECT_EQ(d->settings.lostKey, "sealed:unreadable");
    ASSERT_EQ(post("/api/dest", R"({"id":"d1","name":"n","url":"rtmp://x","key":"fresh"})").status, 200);
    EXPECT_EQ(d->settings.key, "fresh");
    EXPECT_TRUE(d->settings.lostKey.empty());
}

// A running destination whose key could not be read back waits for a new
// one; entering it lets the worker go on (here: to wait for OBS).
TEST_F(Api, NewKeyLetsARunningDestinationWithALostKeyGoOn) {
    app.ffmpeg.path = "/nonexistent/ffmpeg";  // never started: there is no input
    app.timing.keyLostRecheck = 20ms;
    auto d = addDest("d1");
    d->settings.lostKey = "sealed:unreadable";
    ASSERT_EQ(post("/api/dest/d1/start").status, 200);
    auto waitFor = [&](const std::string& msg) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = text(viewOf("d1"), "msg");
            if (seen == msg) return seen;
            std::this_thread::sleep_for(5ms);
        }
        return seen;
    };
    EXPECT_EQ(waitFor("Không đọc được khoá luồng đã lưu, hãy nhập lại khoá"),
              "Không đọc được khoá luồng đã lưu, hãy nhập lại khoá");
    ASSERT_EQ(post("/api/dest", R"({"id":"d1","name":"n","url":"rtmp://a.example/live","key":"fresh"})").status, 200);
    EXPECT_EQ(waitFor("Chờ OBS bắt đầu phát"), "Chờ OBS bắt đầu phát");
}

TEST_F(Api, EmptyIdEditsADestinationWhoseIdIsEmpty) {
    auto d = addDest("", "old");
    ASSERT_EQ(post("/api/dest", R"({"id":"","name":"new","url":"rtmp://x"})").status, 200);
    EXPECT_EQ(d->settings.name, "new");
    EXPECT_EQ(ids(), std::vector<std::string>{""});
}

// Restart shows as the running destination's token fired and replaced.
TEST_F(Api, RestartOnlyByTheTable) {
    const struct {
        std::string what;
        bool running;
        std::string url, key;
        bool restart;
    } cases[] = {
        {"url changed", true, "rtmp://b.example/live", "", true},
        {"url changed, new key", true, "rtmp://b.example/live", "k2", true},
        {"only the case of the host", true, "rtmp://A.example/live", "", true},
        // The same address to publish to: nothing to restart for.
        {"only the case of the scheme", true, "RTMP://a.example/live", "", false},
        {"a trailing slash", true, "rtmp://a.example/live/", "", false},
        {"new key", true, "rtmp://a.example/live", "k2", true},
        {"same key", true, "rtmp://a.example/live", "k1", false},
        {"key of white space only", true, "rtmp://a.example/live", " \\t ", false},
        {"name only", true, "rtmp://a.example/live", "", false},
        {"not running, url changed", false, "rtmp://b.example/live", "k2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.cfg.dests.reset();
        auto d = addDest("d1", "n", "rtmp://a.example/live", "k1");
        std::optional<Token> before;
        if (c.running) {
            d->settings.enabled = true;
            app.workers.start(d);
            std::lock_guard lock(d->mu);
            before = d->cancel;
        }
        std::string body = R"({"id":"d1","name":"renamed","url":")" + c.url + R"(","key":")" + c.key + R"("})";
        ASSERT_EQ(post("/api/dest", body).status, 200);
        std::lock_guard lock(d->mu);
        if (!c.running) {
            EXPECT_FALSE(d->cancel.has_value());
            EXPECT_EQ(d->status.state, "off");
            continue;
        }
        ASSERT_TRUE(d->cancel.has_value()) << "a running destination stays running";
        EXPECT_EQ(before->fired(), c.restart);
        EXPECT_EQ(*d->cancel == *before, !c.restart);
        EXPECT_TRUE(d->settings.enabled);
    }
}

// ---- actions ---------------------------------------------------------------------------------

TEST_F(Api, ActionErrors) {
    auto d = addDest("d1");
    const struct {
        std::string target, message;
    } cases[] = {
        {"/api/dest/nope/start", noDest},  {"/api/dest/nope/bogus", noDest},  // the id is looked up first
        {"/api/dest/D1/start", noDest},    {"/api/dest/d1/bogus", badAction},
        {"/api/dest/d1/Start", badAction}, {"/api/dest/d1/start%20", badAction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = post(c.target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(errorOf(r), c.message);
        EXPECT_FALSE(configWritten());
        EXPECT_FALSE(d->settings.enabled);
        EXPECT_FALSE(d->cancel.has_value());
    }
}

TEST_F(Api, StartStopAndStartAgain) {
    auto d = addDest("d1");
    auto r = post("/api/dest/d1/start");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_TRUE(d->settings.enabled);
    std::optional<Token> token;
    {
        std::lock_guard lock(d->mu);
        ASSERT_TRUE(d->cancel.has_value());
        token = d->cancel;
    }
    EXPECT_TRUE(configWritten());

    forgetConfig();
    EXPECT_EQ(post("/api/dest/d1/start").status, 200);  // already running: nothing changes
    EXPECT_TRUE(configWritten()) << "still saved";
    {
        std::lock_guard lock(d->mu);
        EXPECT_TRUE(*d->cancel == *token);
    }

    forgetConfig();
    EXPECT_EQ(post("/api/dest/d1/stop").status, 200);
    EXPECT_TRUE(configWritten());
    EXPECT_FALSE(d->settings.enabled);
    EXPECT_TRUE(token->fired());
    std::lock_guard lock(d->mu);
    EXPECT_FALSE(d->cancel.has_value());
    EXPECT_EQ(d->status.state, "off");
}

TEST_F(Api, DeletingARunningDestinationStopsItFirst) {
    addDest("a");
    auto b = addDest("b");
    addDest("c");
    ASSERT_EQ(post("/api/dest/b/start").status, 200);
    Token token = *b->cancel;
    forgetConfig();
    auto r = post("/api/dest/b/delete");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_TRUE(token.fired());
    EXPECT_FALSE(b->settings.enabled);
    {
        std::lock_guard lock(b->mu);
        EXPECT_FALSE(b->cancel.has_value());
        EXPECT_EQ(b->status.state, "off");
    }
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(configWritten());
    EXPECT_EQ(post("/api/dest/b/start").status, 404);
}

TEST_F(Api, BulkActions) {
    auto a = addDest("a"), b = addDest("b");
    auto running = [&] { return a->cancel.has_value() + b->cancel.has_value(); };
    const struct {
        std::string act;
        int status;
        bool on;  // afterwards
    } cases[] = {{"start", 200, true},  {"pause", 404, true},  {"restart", 404, true},
                 {"stop", 200, false},  {"START", 404, false}, {"start", 200, true},
                 {"%C3%A1", 404, true}, {"Stop", 404, true},   {"stop", 200, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.act);
        forgetConfig();
        auto r = post("/api/all/" + c.act);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200)
            EXPECT_EQ(r.body, "{\"ok\":true}\n");
        else
            EXPECT_EQ(errorOf(r), badAction);
        EXPECT_EQ(configWritten(), c.status == 200) << "a word it does not know saves nothing";
        EXPECT_EQ(a->settings.enabled, c.on);
        EXPECT_EQ(b->settings.enabled, c.on);
        EXPECT_EQ(running(), c.on ? 2 : 0);
    }
}

// What is saved after each accepted request, read back as start-up reads it;
// a refused request leaves the file's bytes as they were.
TEST_F(Api, ConfigFileFollowsEveryAcceptedChange) {
    std::string id;
    auto loaded = [&]() -> std::vector<std::shared_ptr<Dest>> {
        auto cfg = loadConfig(app.saver.path);
        return cfg.dests.value_or(std::vector<std::shared_ptr<Dest>>{});
    };
    auto r = post("/api/dest", R"({"name":"Kênh","url":"rtmp://a/live","key":"live_k1_plain"})");
    ASSERT_EQ(r.status, 200);
    id = text(parseBody(r), "id");
    auto saved = loaded();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->settings.id, id);
    EXPECT_EQ(saved[0]->settings.name, "Kênh");
    EXPECT_EQ(saved[0]->settings.key, "live_k1_plain");
    EXPECT_FALSE(saved[0]->settings.enabled);
    // Long enough that a sealed blob cannot hold it by chance.
    EXPECT_EQ(readFile(app.saver.path).find("live_k1_plain"), std::string::npos) << "keys are saved protected";
    // A key left in a custom address is a key too: protected in the file, and
    // published to the address as typed.
    r = post("/api/dest", R"({"name":"Riêng","url":"rtmp://b/app/live_k2_in_address"})");
    ASSERT_EQ(r.status, 200);
    saved = loaded();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]->target(), "rtmp://b/app/live_k2_in_address");
    EXPECT_EQ(saved[1]->settings.url, "rtmp://b/app");
    EXPECT_EQ(readFile(app.saver.path).find("live_k2_in_address"), std::string::npos) << readFile(app.saver.path);
    ASSERT_EQ(post("/api/dest/" + text(parseBody(r), "id") + "/delete", "").status, 200);

    const struct {
        std::string what, target, body;
        int status;
        std::string name, key;
        bool enabled;
        std::size_t count;
    } steps[] = {
        {"start", "/api/dest/" + id + "/start", "", 200, "Kênh", "live_k1_plain", true, 1},
        {"refused edit", "/api/dest", R"({"id":")" + id + R"(","name":"","url":"rtmp://b"})", 400, "Kênh",
         "live_k1_plain", true, 1},
        {"edit", "/api/dest", R"({"id":")" + id + R"(","name":"Mới","url":"rtmp://b","key":"live_k2_plain"})", 200,
         "Mới", "live_k2_plain", true, 1},
        {"refused action", "/api/dest/" + id + "/pause", "", 404, "Mới", "live_k2_plain", true, 1},
        {"stop all", "/api/all/stop", "", 200, "Mới", "live_k2_plain", false, 1},
        {"start all", "/api/all/start", "", 200, "Mới", "live_k2_plain", true, 1},
        {"delete", "/api/dest/" + id + "/delete", "", 200, "", "", false, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        std::string before = readFile(app.saver.path);
        EXPECT_EQ(post(s.target, s.body).status, s.status);
        if (s.status != 200) {
            EXPECT_EQ(readFile(app.saver.path), before);
        }
        saved = loaded();
        ASSERT_EQ(saved.size(), s.count);
        if (s.count == 0) continue;
        EXPECT_EQ(saved[0]->settings.name, s.name);
        EXPECT_EQ(saved[0]->settings.key, s.key);
        EXPECT_EQ(saved[0]->settings.enabled, s.enabled);
    }
    EXPECT_NE(readFile(app.saver.path).find("\"dests\": []"), std::string::npos) << readFile(app.saver.path);
}

// A file that could be neither read nor moved aside at start is never saved
// over: changes wait in memory until it can be moved, then the first save
// keeps it aside and writes the whole list.
TEST_F(Api, UnreadableFileIsMovedAsideBeforeItIsSavedOver) {
    const std::string garbage = "{ \"dests\": [ not json";
    std::ofstream(app.saver.path, std::ios::binary) << garbage;
    app.saver.fileUnreadable = true;
    bool movable = false;
    std::string keptAt;
    app.saver.moveFileAside = [&](const std::string& p) {
        if (!movable) return std::string();
        keptAt = moveAside(p);
        return keptAt;
    };

    ASSERT_EQ(post("/api/dest", R"({"name":"Một","url":"rtmp://a/live"})").status, 200);
    EXPECT_EQ(readFile(app.saver.path), garbage) << "not moved, so not saved over";

    movable = true;
    ASSERT_EQ(post("/api/dest", R"({"name":"Hai","url":"rtmp://b/live"})").status, 200);
    ASSERT_FALSE(keptAt.empty());
    EXPECT_EQ(readFile(keptAt), garbage);
    auto saved = loadConfig(app.saver.path).dests.value_or(std::vector<std::shared_ptr<Dest>>{});
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]->settings.name, "Một");
    EXPECT_EQ(saved[1]->settings.name, "Hai");
    EXPECT_FALSE(app.saver.fileUnreadable);

    keptAt.clear();
    ASSERT_EQ(post("/api/all/stop").status, 200);
    EXPECT_TRUE(keptAt.empty()) << "moved aside once only";
}

// A save that does not reach the file is answered as before (the change is
// in memory and goes out with the next save that works), shown in the state
// while it lasts and logged once per failing streak.
TEST_F(Api, FailedSaveIsShownUntilASaveWorksAndLoggedOncePerStreak) {
    std::vector<std::string> logged;
    app.saver.logFailure = [&](std::string_view line) { logged.emplace_back(line); };
    const std::string folder = (tmp.path() / "later").string();
    app.saver.path = (tmp.path() / "later" / "config.json").string();  // a -config in a missing folder

    ASSERT_EQ(post("/api/dest", R"({"name":"Một","url":"rtmp://a/live"})").status, 200);
    const std::string reason = text(stateObject(), "saveError");
    EXPECT_FALSE(reason.empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Không lưu được cấu hình: " + reason);
    EXPECT_EQ(post("/api/all/stop").status, 200);
    EXPECT_EQ(text(stateObject(), "saveError"), reason);
    EXPECT_EQ(logged.size(), 1u) << "once per streak";

    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(post("/api/all/stop").status, 200);
    EXPECT_EQ(text(stateObject(), "saveError"), "");
    ASSERT_EQ(loadConfig(app.saver.path).dests.value_or(std::vector<std::shared_ptr<Dest>>{}).size(), 1u)
        << "what was kept in memory is saved";

    fs::remove_all(folder);
    ASSERT_EQ(post("/api/all/stop").status, 200);
    EXPECT_EQ(text(stateObject(), "saveError"), reason);
    EXPECT_EQ(logged.size(), 2u) << "a new streak is logged again";
}

#ifndef _WIN32
// A key that cannot be protected is one more reason, logged with its own text.
TEST_F(Api, KeyThatCannotBeProtectedIsASaveFailureToo) {
    std::vector<std::string> logged;
    app.saver.logFailure = [&](std::string_view line) { logged.emplace_back(line); };
    std::ofstream(tmp.path() / "blocked") << "a file";
    ::setenv("XDG_DATA_HOME", (tmp.path() / "blocked" / "data").c_str(), 1);  // restored by dataHome
    ASSERT_EQ(post("/api/dest", R"({"name":"Một","url":"rtmp://a/live","key":"k-123"})").status, 200);
    ASSERT_EQ(post("/api/all/stop").status, 200);
    EXPECT_EQ(text(stateObject(), "saveError"), "Không bảo vệ được khoá luồng");
    EXPECT_EQ(logged, std::vector<std::string>{"Không bảo vệ được khoá luồng, cấu hình chưa được lưu"});
    EXPECT_FALSE(configWritten());
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ASSERT_EQ(post("/api/all/stop").status, 200);
    EXPECT_EQ(text(stateObject(), "saveError"), "");
    EXPECT_TRUE(configWritten());
}
#endif

// A file that could not be read and cannot be moved aside is not saved over:
// that too is a save that fails, and is shown.
TEST_F(Api, UnreadableFileThatCannotBeMovedIsASaveFailure) {
    std::vector<std::string> logged;
    app.saver.logFailure = [&](std::string_view line) { logged.emplace_back(line); };
    app.saver.fileUnreadable = true;
    app.saver.moveFileAside = [](const std::string&) { return std::string(); };
    ASSERT_EQ(post("/api/all/stop").status, 200);
    EXPECT_EQ(text(stateObject(), "saveError"), "File cấu hình cũ không đọc được và chưa cất riêng được");
    EXPECT_EQ(logged, std::vector<std::string>{
                          "Không lưu được cấu hình: File cấu hình cũ không đọc được và chưa cất riêng được"});
}

TEST_F(Api, BulkActionsOnAnEmptyList) {
    for (std::string act : {"start", "stop"}) {
        forgetConfig();
        EXPECT_EQ(post("/api/all/" + act).status, 200);
        EXPECT_TRUE(configWritten());
    }
}

TEST_F(Api, StartedDestinationShowsItsWorker) {
    addDest("d1");
    ASSERT_EQ(post("/api/dest/d1/start").status, 200);
    // no ffmpeg in this App: the worker says so
    auto deadline = std::chrono::steady_clock::now() + 5s;
    boost::json::value v;
    do {
        v = viewOf("d1");
        if (text(v, "state") == "error") break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(text(v, "state"), "error");
    EXPECT_EQ(text(v, "msg"), "Chưa tìm thấy ffmpeg");
    EXPECT_TRUE(v.at("enabled").as_bool());
}

}  // namespace

// ---- the account check -------------------------------------------------------------

namespace {

struct AccountGate {
    std::vector<platform::PeerAccount> answers;  // what the lookup says, in turn
    std::size_t asked = 0;
    std::vector<std::string> logged;
    Admission admission = ownAccountOnly([this](const ConnectionEnds&) { return answers.at(asked++); },
                                         [this](std::string_view line) { logged.emplace_back(line); });
    std::optional<HttpResponse> next() { return admission(ConnectionEnds{}); }
};

}  // namespace

TEST(OwnAccountOnly, AnotherAccountIsRefusedWithNothingOfTheState) {
    AccountGate gate{{{true, "uid 1000"}, {false, "uid 65534"}}};
    EXPECT_FALSE(gate.next()) << "the own account is served";
    auto r = gate.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Trang điều khiển chỉ dùng được từ tài khoản đang chạy Varoke Castrel.\n");
    EXPECT_EQ(header(*r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(*r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(*r, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(*r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*r, "Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(header(*r, "Referrer-Policy"), "no-referrer");
    EXPECT_NE(header(*r, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// A program that keeps trying leaves one line, and its count once the streak
// ends; the own account's connections are never logged.
TEST(OwnAccountOnly, RefusalsAreLoggedOncePerStreak) {
    const std::string refused = "Từ chối kết nối tới trang điều khiển từ tài khoản khác";
    AccountGate gate{{{false, "uid 65534"},
                      {false, "uid 65534"},
                      {false, "uid 65534"},
                      {false, "SID S-1-5-21-1-2-3-1001"},
                      {true, "uid 1000"},
                      {true, "uid 1000"},
                      {false, "tiến trình 4, không mở được"}}};
    for (std::size_t i = 0; i < gate.answers.size(); ++i) EXPECT_EQ(gate.next().has_value(), !gate.answers[i].own);
    EXPECT_EQ(gate.logged, (std::vector<std::string>{
                               refused + " (uid 65534)",
                               refused + " (uid 65534) (lặp lại 2 lần)",
                               refused + " (SID S-1-5-21-1-2-3-1001)",
                               refused + " (tiến trình 4, không mở được)",
                           }));
}
