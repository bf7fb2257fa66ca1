// Start-up, serving and shutdown.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "control/api.hpp"
#include "control/http_server.hpp"
#include "control/page_probe.hpp"
#include "control/tray_feed.hpp"
#include "platform/autostart.hpp"
#include "platform/console.hpp"
#include "platform/descriptors.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "store/config.hpp"
#include "support/flags.hpp"
#include "support/log.hpp"
#include "support/texts.hpp"

using namespace castrel;

namespace {

const char* const programFolder = "Varoke Castrel";

std::string controlURL(std::int64_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Where the program keeps its files, as found at start-up.
struct ProgramFiles {
    std::string config;         // the default configuration path
    std::string logFile;        // where app.log goes; empty: nowhere but stderr
    bool logElsewhere = false;  // not in the program's folder, which could not be made
};

// Step 1: the program's folder and the log. A folder that cannot be made
// (or a log that cannot be opened in it) sends the log to the temp folder,
// and the page says where.
ProgramFiles prepareFolder() {
    auto base = platform::configDir();
    if (base.empty()) return {"config.json", "", false};
    auto folder = platform::joinPath(base, programFolder);
    platform::makeDirs(folder);
    ProgramFiles files{platform::joinPath(folder, "config.json"), platform::joinPath(folder, "app.log"), false};
    if (logToFile(files.logFile)) return files;
    const auto temp = platform::joinPath(platform::tempDir(), programFolder);
    platform::makeDirs(temp);
    files.logElsewhere = true;
    files.logFile = platform::joinPath(temp, "app.log");
    if (!logToFile(files.logFile)) files.logFile.clear();
    return files;
}

// Which ffmpeg is used, or why none is: once, at start-up.
void logFFmpeg(const App& app) {
    if (app.ffmpeg.path.empty()) {
        logLine(std::string(texts::noFFmpegLogHead) + app.ffmpeg.missing);
    } else if (!app.ffmpeg.failure.empty()) {
        logLine(ffmpegUnusableAdvice() + ": " + app.ffmpeg.path + " (" + app.ffmpeg.failure + ")");
    } else if (ffmpegTooOld(app.ffmpeg.version)) {
        logLine(texts::ffmpegTooOldLog(app.ffmpeg.version.text, app.ffmpeg.path));
    } else {
        const std::string version =
            app.ffmpeg.version.text.empty() ? std::string(texts::unknownVersion) : app.ffmpeg.version.text;
        logLine(texts::usingFFmpeg(version, app.ffmpeg.path));
        if (auto refusal = rtmpsRefusal(app.ffmpeg.tls); !refusal.empty())
            logLine(texts::rtmpsWillNotRun(refusal, app.ffmpeg.path));
    }
}

// The repeats of failure streaks still open; every task has ended.
void finishLog(App& app) {
    if (!app.cfg.dests) return;
    for (auto& d : *app.cfg.dests) {
        std::vector<std::string> lines;
        {
            LockGuard lock(d->mu);
            lines = d->streak.ended();
        }
        logAll(app.log, lines);
    }
}

// Another copy holds this configuration: its page, not a second copy. It may
// be starting still, so its page is waited for a while.
int showRunningCopy(const std::string& configPath, std::int64_t fallbackPort, bool open) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto port = platform::runningInstancePort(configPath).value_or(fallbackPort);
        if (control::probePort(port, std::chrono::seconds(2)) == control::PortHolder::ours) {
            logLine(texts::alreadyRunning);
            // We exit next, so let the launcher finish first.
            if (open) platform::openBrowser(controlURL(port), 5000);
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    logLine(std::string(texts::runningButNoPage));
    return 1;
}

// The control port could not be had: told by who holds it, and only our
// own page is ever opened.
int tellPortRefused(std::int64_t port, const std::string& bindErr, bool open) {
    switch (control::probePort(port, std::chrono::seconds(2))) {
        case control::PortHolder::ours:
            logLine(texts::controlPortOurs(port));
            if (open) platform::openBrowser(controlURL(port), 5000);
            break;
        case control::PortHolder::other:
            logLine(texts::controlPortTaken(port) + " (" + bindErr + ")");
            break;
        case control::PortHolder::nobody:
            logLine(std::string(texts::controlPortUnavailable) + bindErr);
            break;
    }
    return 1;
}

// For a start from a terminal: the log is not where one looks first.
void printPageAddress(const std::string& url) { platform::writeTerminal(texts::pageAddressLine(url)); }

}  // namespace

int main(int argc, char** argv) {
    platform::useOneHeap();
    auto args = platform::arguments(argc, argv);
    const ProgramFiles files = prepareFolder();

    auto parsed = parseFlags(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                             args.empty() ? std::string("varoke-castrel") : args[0], files.config);
    if (parsed.exit >= 0) {
        // A GUI program has no standard error: the log keeps it too.
        logLines(parsed.output);
        platform::writeToUser(parsed.output);
        return parsed.exit;
    }
    const Options& opts = parsed.opts;
    const bool open = opts.openGiven ? opts.open : platform::startOpensPage();

    // Before the file is read: two copies on one file lose each other's saves.
    auto claim = platform::claimInstance(opts.config);
    if (claim.heldElsewhere) {
        Config seen = loadConfig(opts.config);
        completeConfig(seen, opts.http, opts.in);
        return showRunningCopy(opts.config, seen.httpPort, open);
    }
    if (!claim.lock) logLine(std::string(texts::noLock) + claim.err);
    platform::refreshAutostart(platform::executablePath());

    platform::killChildrenOnExit();
    platform::raiseDescriptorLimit();

    auto app = std::make_unique<App>();
    app->saver.path = opts.config;
    app->logFile = files.logFile;
    app->logElsewhere = files.logElsewhere;
    LoadReport report;
    app->cfg = loadConfig(app->saver.path, &report);
    completeConfig(app->cfg, opts.http, opts.in);
    app->ffmpeg.path = findFFmpeg(app->cfg.ffmpegPath);

    auto interrupt = platform::watchInterrupt([ctx = app->ctx] { ctx.cancel(); });
    // At log-off or shutdown the program ends as it does on an interrupt.
    auto sessionEnd = platform::watchSessionEnd([ctx = app->ctx] {
        logLine(texts::sessionEnding);
        ctx.cancel();
    });

    const auto port = app->cfg.httpPort;
    std::string bindErr;
    // Connections take at most half of the descriptors left: the rest stay
    // for relay children, saves and the log, however many clients come.
    HttpLimits limits;
    limits.maxConnections = connectionBound(platform::descriptorsLeft());
    auto server = HttpServer::bind(port, bindErr, limits);
    if (!server) return tellPortRefused(port, bindErr, open);
    if (claim.lock) claim.lock->announcePort(port);
    if (open) platform::openBrowser(controlURL(port));
    // Only the instance that holds the port: a second one would move the
    // log away under the first.
    rotateLog(logRotateBytes);
    // Asked once the port is ours (a second instance starts nothing) and the
    // interrupt is watched (one that hangs does not hold up Ctrl-C). One that
    // cannot even be started is no ffmpeg at all.
    if (!app->ffmpeg.path.empty()) {
        FFmpegIdentity id = identifyFFmpeg(app->ffmpeg.path, app->ctx);
        if (!id.runs) app->ffmpeg.path.clear();
        app->ffmpeg.version = id.version;
        app->ffmpeg.tls = id.tls;
        app->ffmpeg.failure = id.failure;
    }
    // The state tells it at every poll; the folder is looked at once.
    if (app->ffmpeg.path.empty()) app->ffmpeg.missing = ffmpegMissingAdvice(lookForMissingFFmpeg());

    if (app->cfg.dests)
        for (auto& d : *app->cfg.dests) {
            LockGuard lock(d->mu);
            d->status.state = words::off;
        }

    if (report.inKeyLost) logLine(texts::inKeyRenewed);
    // An unreadable file is kept aside, not replaced by the defaults.
    {
        LockGuard lock(app->saver.mu);
        app->saver.fileUnreadable = report.unreadable;
    }
    app->save();

    app->tasks.spawn([a = app.get()] { a->runIngest(); }, "ingest");
    if (app->cfg.dests)
        for (auto& d : *app->cfg.dests)
            if (d->settings.enabled) app->workers.start(d);

    auto handler = routes(*app, port);
    app->tasks.spawn(
        [ctx = app->ctx, s = server.get()] {
            waitFired(ctx);
            s->close();
        },
        "server closer");

    startTrayFeed(*app, port);
    logFFmpeg(*app);
    logLine(texts::dockLine(controlURL(port), app->cfg.inPort));
    printPageAddress(controlURL(port));

    server->serve(handler, guard(port), ownAccountOnly());

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (interrupt) interrupt->release();
    if (sessionEnd) sessionEnd->release();
    app->ctx.cancel();
    // Every task (workers, the ingest, the watcher) ends with the token and is
    // joined before the server they may refer to goes away.
    app->tasks.joinAll();
    finishLog(*app);
    app.reset();
    server.reset();
    return 0;
}
