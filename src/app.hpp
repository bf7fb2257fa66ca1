// App: the program's parts, put together once. It owns the configuration
// and its lock; the ingest supervisor, the destination workers and the
// saver each do one job with references to what they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ingest/ingest_port.hpp"
#include "ingest/ingest_supervisor.hpp"
#include "media/hub.hpp"
#include "relay/dest.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "relay/attempt.hpp"
#include "relay/worker.hpp"
#include "store/config.hpp"
#include "store/config_saver.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/thread_safety.hpp"
#include "support/token.hpp"

namespace castrel {

// Every wait and period of the supervisors, shortened by tests; each part
// reads its own half.
struct Timings : IngestTimings, RelayTimings {};

struct App {
    explicit App(HubClocks clocks = {}) : hub(std::move(clocks)) {}
    ~App() {
        ctx.cancel();
        tasks.joinAll();
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Guards cfg.dests and the persisted Dest fields (the analysis reaches
    // neither: the functions that need them say REQUIRES), and saveSeq.
    // First in the lock order; never held while saver.mu is taken.
    Mutex mu ACQUIRED_BEFORE(Dest::mu, saver.errorMu);
    Config cfg;
    std::uint64_t saveSeq GUARDED_BY(mu) = 0;
    // Takes mu's place in the order of saves and encodes the file; the
    // snapshot then goes to saver.write outside mu.
    SaveSnapshot snapshotForSave() REQUIRES(mu) { return {++saveSeq, encodeConfig(cfg)}; }
    // The destination of this id; null when none has it.
    std::shared_ptr<Dest> findDest(std::string_view id) REQUIRES(mu) {
        if (!cfg.dests) return nullptr;
        for (const auto& d : *cfg.dests)
            if (d && d->settings.id == id) return d;
        return nullptr;
    }
    // Both at once, for start-up before any other task exists.
    void save() EXCLUDES(mu, saver.mu);
    ConfigSaver saver;

    // One change of the start-at-sign-in entry at a time; guards the
    // system's entry, not a member. A leaf.
    Mutex autostartMu;

    // Read without a lock once tasks run: written only before they start.
    FFmpeg ffmpeg;
    Timings timing;
    // Where app.log is, and whether that is outside the program's folder
    // (which could not be made): the page says so.
    std::string logFile;
    bool logElsewhere = false;
    // Where the log lines of destinations' and the ingest's failures go.
    LogSink log = [](std::string_view line) { logLine(line); };

    Hub hub;
    IngestPort ingestPort;  // another program holds cfg.inPort
    Token ctx;              // fired once: the program is ending
    // Every thread the program starts; joined first when the App goes.
    TaskGroup tasks;

    RelayContext relay{ffmpeg, hub, tasks, timing, log};
    DestinationWorkers workers{relay, ctx};
    IngestSupervisor ingest{ffmpeg, hub, ingestPort, timing, log};

    // The ingest supervisor for the configured port and key; returns once
    // ctx has fired.
    void runIngest() { ingest.run(ctx, cfg.inPort, cfg.inKey); }
};

}  // namespace castrel
