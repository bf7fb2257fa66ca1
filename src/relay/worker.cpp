// The destination worker: waits for ffmpeg and input, runs relay attempts
// one after another, and backs off after failures.
#include "relay/worker.hpp"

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
        d.state = words::error;
        d.msg = why;
    }
}

void runWorker(App& app, const Token& token, const std::shared_ptr<Dest>& d) {
    const Timings& timing = app.timing;
    Backoff backoff(timing);
    while (!token.fired()) {
        if (const std::string refusal = app.relayRefusal(*d); !refusal.empty()) {
            d->setIf(token, words::error, refusal);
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
        if (!app.hub->live()) {
            d->setIf(token, words::waiting, texts::waitingForOBS);
            app.hub->waitLive(token, std::chrono::steady_clock::now() + timing.noInput);
            continue;
        }
        auto t0 = std::chrono::steady_clock::now();
        AttemptResult r = app.once(token, d);
        if (token.fired()) return;
        if (r.inputGone) {
            d->setIf(token, words::waiting, texts::obsStopped);
            backoff.inputGone();
            continue;
        }
        const auto wait = backoff.failed(std::chrono::steady_clock::now() - t0);
        if (d->failedIf(token, r.err, r.why, wait)) app.logAll(d->failureLogged(r.err));
        // Asked to try again now: the next failure waits the first wait again.
        if (waitOrRetry(token, *d, wait)) backoff = Backoff(timing);
    }
}

}  // namespace

void App::start(const std::shared_ptr<Dest>& d) {
    std::optional<Token> token;
    {
        LockGuard lock(d->mu);
        if (d->cancel) return;
        token = ctx.derive();
        d->cancel = *token;
        d->failures = 0;
        d->state = words::waiting;
        d->msg.clear();
    }
    if (tasks.spawn([this, t = *token, d] { run(t, d); }, "worker")) return;
    workerGone(*d, *token, texts::noWorker);
}

void App::stop(const std::shared_ptr<Dest>& d) {
    std::vector<std::string> lines;
    {
        LockGuard lock(d->mu);
        // Firing under mu is what makes the old worker's conditional writes safe.
        if (d->cancel) {
            d->cancel->cancel();
            d->cancel.reset();
        }
        d->state = words::off;
        d->msg.clear();
        d->kbps = 0;
        lines = d->streak.ended();
    }
    logAll(lines);
}

std::string App::relayRefusal(const Dest& d) const {
    if (std::string refusal = ffmpegRefusal(); !refusal.empty()) return refusal;
    // Every attempt would fail on a certificate the streamer cannot mend.
    if (d.target().starts_with("rtmps://")) return rtmpsRefusal(ffTls);
    return {};
}

void App::run(Token token, std::shared_ptr<Dest> d) {
    try {
        runWorker(*this, token, d);
    } catch (...) {
        workerGone(*d, token, texts::workerFailed);
        throw;  // for the task group to log
    }
}

}  // namespace castrel
