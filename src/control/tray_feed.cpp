#include "control/tray_feed.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "app.hpp"
#include "control/actions.hpp"
#include "control/tray_status.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/tray.hpp"
#include "support/log.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace control {

Glance glance(App& app) {
    Glance g;
    LockGuard lock(app.mu);
    const bool up = app.hub.isUp();
    g.inPortTaken = app.ingestPort.taken(up, std::chrono::steady_clock::now());
    g.inPort = app.cfg.inPort;
    if (app.cfg.dests)
        for (const auto& d : *app.cfg.dests) {
            if (!d) continue;
            LockGuard dl(d->mu);
            g.dests.push_back({d->settings.id, d->settings.name,
                               d->status.state.empty() ? std::string(words::off) : d->status.state, d->status.msg,
                               d->status.why, d->settings.enabled, d->status.wentLive});
        }
    return g;
}

}  // namespace control

void startTrayFeed(App& app, std::int64_t port) {
    // Tests read what the tray shows from this file; it is no setting.
    const std::string record = platform::getEnv("CASTREL_TRAY_RECORD").value_or("");
    app.tasks.spawn(
        [&app, port, record] {
            const std::string url = "http://127.0.0.1:" + std::to_string(port);
            std::atomic<platform::Tray*> self{nullptr};
            platform::TrayMenu menu;
            menu.openPage = [url] { platform::openBrowser(url); };
            menu.stopAll = [&app] { control::bulkAction(app, "stop"); };
            menu.quit = [&app, &self] {
                const int live = control::liveCount(control::glance(app));
                platform::Tray* tray = self.load();
                if (live > 0 && !(tray && tray->confirm(texts::quitQuestion(live)))) return;
                app.ctx.cancel();
            };
            auto tray = platform::startTray(std::move(menu), record);
            if (!tray) return;
            self = tray.get();
            control::BalloonWatch balloons;
            while (!app.ctx.fired()) {
                const auto g = control::glance(app);
                tray->show(control::trayLook(g), control::trayTooltip(g));
                for (const auto& b : balloons.next(g)) tray->notify(b.title, b.text);
                sleep(app.ctx, std::chrono::seconds(1));
            }
            // The menu's entries refer to this frame: the tray goes first. A
            // notification area that no longer answers holds its thread: the
            // program ends without it, the tray left to the process's end.
            if (!tray->close(std::chrono::seconds(5))) {
                logLine("tray: the notification area does not answer; the tray is left as it is");
                (void)tray.release();
            }
        },
        "tray");
}

}  // namespace castrel
