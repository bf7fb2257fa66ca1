#include "control/actions.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "app.hpp"
#include "control/page.hpp"
#include "control/responses.hpp"
#include "control/save_request.hpp"
#include "platform/autostart.hpp"
#include "platform/environment.hpp"
#include "relay/dest.hpp"
#include "support/thread_safety.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace control {

namespace {

// The page runs its own inline script and style and talks to this server
// alone; nothing else may run in it, and no other page may frame it (a
// frame under a foreign page's button would take the user's clicks).
const std::string& pagePolicy() {
    static const std::string policy = "default-src 'none'; script-src" + std::string(controlPageScriptHashes()) +
                                      "; style-src" + std::string(controlPageStyleHashes()) +
                                      "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'";
    return policy;
}

// Persisted first: the worker never reads enabled, the next save does.
void switchDest(App& app, const std::shared_ptr<Dest>& d, bool on) REQUIRES(app.mu) {
    {
        LockGuard lock(d->mu);
        d->settings.enabled = on;
    }
    if (on)
        app.workers.start(d);
    else
        app.workers.stop(d);
}

}  // namespace

HttpResponse destAction(App& app, std::string_view id, std::string_view act) {
    UniqueLock lock(app.mu);
    auto d = app.findDest(id);
    if (!d) return fail(404, texts::noDest);
    if (act == "stop") {
        switchDest(app, d, false);
    } else if (act == "start") {
        switchDest(app, d, true);
    } else if (act == "delete") {
        switchDest(app, d, false);
        auto& list = *app.cfg.dests;
        list.erase(std::find(list.begin(), list.end(), d));
    } else {
        return fail(404, texts::badAction);
    }
    saveThenUnlock(app, lock);
    return okResponse();
}

HttpResponse retryAction(App& app, std::string_view id) {
    LockGuard lock(app.mu);
    auto d = app.findDest(id);
    if (!d) return fail(404, texts::noDest);
    d->retry();
    return okResponse();
}

HttpResponse bulkAction(App& app, std::string_view act) {
    if (act != "start" && act != "stop") return fail(404, texts::badAction);
    UniqueLock lock(app.mu);
    bool on = act == "start";
    if (app.cfg.dests)
        for (const auto& d : *app.cfg.dests)
            if (d) switchDest(app, d, on);
    saveThenUnlock(app, lock);
    return okResponse();
}

// Answers first; the token that an interrupt fires is fired once the answer
// is out, and shutdown then takes its one ordinary course.
HttpResponse quit(App& app) {
    HttpResponse r = okResponse();
    r.afterWrite = [ctx = app.ctx] { ctx.cancel(); };
    return r;
}

HttpResponse autostartAction(App& app, std::string_view act) {
    if (act != "on" && act != "off") return fail(404, texts::badAction);
    // One change at a time; the entry lives outside config.json, so App::mu
    // (which the state takes) is not held while the system writes it.
    LockGuard lock(app.autostartMu);
    const std::string program = platform::executablePath();
    bool ok = act == "on" ? platform::enableAutostart(program) : platform::disableAutostart(program);
    if (!ok) return fail(500, texts::autostartFailed);
    return okResponse();
}

HttpResponse page() {
    HttpResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", pagePolicy()}};
    r.body = std::string(controlPage());
    return r;
}

HttpResponse icon() {
    HttpResponse r;
    r.headers = {{"Content-Type", "image/x-icon"}, {"Cache-Control", "max-age=86400"}};
    r.body = std::string(programIcon());
    return r;
}

}  // namespace control

}  // namespace castrel
