// Fuzzes the control API's request handler (not the socket): Host check,
// origin guard, router, save request decoding and the actions.
//
// Input: method, target, Host, Origin and body, one per line; the body is the
// rest. A Host line of "=" stands for the right host, so that the fuzzer
// reaches the router easily; a missing Origin line means no Origin header.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include "app.hpp"
#include "control/api.hpp"

using namespace castrel;

namespace {

constexpr std::int64_t kPort = 5999;

struct World {
    App app;
    Handler handler;
    World() {
        auto dir = std::filesystem::temp_directory_path() / "castrel-api-fuzz";
        std::filesystem::create_directories(dir);
#ifndef _WIN32
        // saved stream keys are protected with a key of the fuzzer's own
        ::setenv("XDG_DATA_HOME", (dir / "data").string().c_str(), 1);
        // and the autostart switch writes its entry there, never in the user's own folder
        ::setenv("XDG_CONFIG_HOME", (dir / "config").string().c_str(), 1);
#endif
        app.saver.path = (dir / "config.json").string();
        app.cfg.inPort = 1935;
        app.cfg.inKey = "fuzzkey";
        handler = routes(app, kPort);
    }
    // Keeps the list small over millions of runs.
    void trim() {
        std::lock_guard lock(app.mu);
        if (!app.cfg.dests || app.cfg.dests->size() < 32) return;
        for (auto& d : *app.cfg.dests) app.workers.stop(d);
        app.cfg.dests->clear();
    }
};

std::string_view nextLine(std::string_view& in, bool& had) {
    auto nl = in.find('\n');
    had = !in.empty();
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return line;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool validJson(const std::string& body) {
    if (body.empty() || body.back() != '\n') return false;
    boost::json::error_code ec;
    boost::json::parse(body, ec);
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bool had = false;
    HttpRequest req;
    req.method = std::string(nextLine(in, had));
    req.target = std::string(nextLine(in, had));
    std::string_view host = nextLine(in, had);
    req.host = host == "=" ? "127.0.0.1:" + std::to_string(kPort) : std::string(host);
    std::string_view origin = nextLine(in, had);
    req.hasOrigin = had;
    req.origin = std::string(origin);
    req.body = std::string(in);

    HttpResponse r = world.handler(req);

    check(r.status >= 200 && r.status <= 599);
    for (auto& [name, value] : r.headers)
        for (char c : name + value) check(c != '\r' && c != '\n' && c != '\0');
    std::string type;
    for (auto& [name, value] : r.headers)
        if (name == "Content-Type") type = value;
    if (type == "application/json") check(validJson(r.body));
    if (r.status == 403) check(type == "application/json");
    check(r.headOnly == (req.method == "HEAD"));
    world.trim();
    return 0;
}
