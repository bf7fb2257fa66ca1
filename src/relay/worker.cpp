#include "relay/worker.hpp"

#include "media/hub.hpp"
#include "relay/dest.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "support/tasks.hpp"

namespace castrel {

namespace {

// The back-off wait after a failure, cut short by Dest::retry. True when it
// was cut short (and the worker is still wanted).
bool waitOrRetry(const Token& token, Dest& d, std::chrono::milliseconds wait) {
    const Token pause = token.derive();
    {
        LockGuard lock(d.mu);
        if (token.fired()) return false;
        d.retryNow = pause;
    }
    sleep(pause, wait);
    LockGuard lock(d.mu);
    d.retryNow.reset();
    return pause.fired() && !token.fired();
}

// The worker of token is over though nobody stopped it: the card says why,
// and switching the destination off and on again starts another.
void workerGone(Dest& d, const Token& token, std::string_view why) {
    LockGuard lock(d.mu);
    if (d.cancel && *d.cancel == token) {
        d.cancel->cancel();
        d.cancel.reset();
        d.status.state = words::error;
        d.status.msg = why;
    }
}

}  // namespace

void DestinationWorkers::start(const std::shared_ptr<Dest>& d) {
    std::optional<Token> token;
    {
        LockGuard lock(d->mu);
        if (d->cancel) return;
        token = ctx_.derive();
        d->cancel = *token;
        d->status.failures = 0;
        d->status.lackRestarted = false;
        d->status.state = words::waiting;
        d->status.msg.clear();
    }
    if (relay_.tasks.spawn([this, t = *token, d] { run(t, d); }, "worker")) return;
    workerGone(*d, *token, texts::noWorker);
}

void DestinationWorkers::stop(const std::shared_ptr<Dest>& d) {
    std::vector<std::string> lines;
    {
        LockGuard lock(d->mu);
        // Firing under mu is what makes the old worker's conditional writes safe.
        if (d->cancel) {
            d->cancel->cancel();
            d->cancel.reset();
        }
        d->status.state = words::off;
        d->status.msg.clear();
        d->status.kbps = 0;
        lines = d->streak.ended();
    }
    logAll(relay_.log, lines);
}

std::string DestinationWorkers::refusal(const Dest& d) const {
    if (std::string refusal = relay_.ffmpeg.refusal(); !refusal.empty()) return refusal;
    // Every attempt would fail on a certificate the streamer cannot mend.
    if (d.target().starts_with("rtmps://")) return rtmpsRefusal(relay_.ffmpeg.tls);
    return {};
}

void DestinationWorkers::run(const Token& token, const std::shared_ptr<Dest>& d) {
    try {
        work(token, d);
    } catch (...) {
        workerGone(*d, token, texts::workerFailed);
        throw;  // for the task group to log
    }
}

void DestinationWorkers::work(const Token& token, const std::shared_ptr<Dest>& d) {
    const RelayTimings& timing = relay_.timing;
    Backoff backoff(timing);
    while (!token.fired()) {
        if (const std::string why = refusal(*d); !why.empty()) {
            d->setIf(token, words::error, why);
            sleep(token, timing.noFFmpeg);
            continue;
        }
        // The stored key could not be read back: relaying without it would
        // publish to the wrong place. A key entered later clears this.
        if (d->keyLost()) {
            d->setIf(token, words::error, texts::keyUnreadable);
            sleep(token, timing.keyLostRecheck);
            continue;
        }
        if (!relay_.hub.live()) {
            d->setIf(token, words::waiting, texts::waitingForOBS);
            relay_.hub.waitLive(token, std::chrono::steady_clock::now() + timing.noInput);
            continue;
        }
        auto t0 = std::chrono::steady_clock::now();
        AttemptResult r = runAttempt(relay_, token, d);
        if (token.fired()) return;
        if (r.restart) continue;  // at once, no failure: the next key frame brings the missing stream
        if (r.inputGone) {
            d->lacksAfresh();
            d->setIf(token, words::waiting, texts::obsStopped);
            backoff.inputGone();
            continue;
        }
        const auto wait = backoff.failed(std::chrono::steady_clock::now() - t0);
        if (d->failedIf(token, r.err, r.why, wait)) logAll(relay_.log, d->failureLogged(r.err));
        // Asked to try again now: the next failure waits the first wait again.
        if (waitOrRetry(token, *d, wait)) backoff = Backoff(timing);
    }
}

}  // namespace castrel
