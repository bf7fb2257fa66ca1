// The destination workers: one per destination switched on, waiting for
// ffmpeg and input, running relay attempts one after another, and backing
// off after failures.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "relay/attempt.hpp"
#include "support/token.hpp"
#include "support/texts.hpp"

namespace castrel {

struct Dest;

// The waits after failed attempts: backoffFirst, doubled while below
// backoffDoubleBelow (3, 6, 12, 24, 48, 48 … s). An attempt that lasted
// longer than longAttempt, or one that ended because the input went away,
// starts the series again.
class Backoff {
public:
    explicit Backoff(const RelayTimings& t) : t_(t), next_(t.backoffFirst) {}

    // The wait after an attempt that failed after running for `lasted`.
    std::chrono::milliseconds failed(std::chrono::steady_clock::duration lasted) {
        if (lasted > t_.longAttempt) next_ = t_.backoffFirst;
        auto wait = next_;
        if (next_ < t_.backoffDoubleBelow) next_ *= 2;
        return wait;
    }
    void inputGone() { next_ = t_.backoffFirst; }

private:
    RelayTimings t_;
    std::chrono::milliseconds next_;
};

// Starts and stops the workers. A worker belongs to its destination's
// cancel token (Dest::cancel): start makes one unless it is set, stop fires
// and clears it under Dest::mu, so an old worker's conditional writes never
// land after stop. Workers run in the context's task group, bound to ctx.
class DestinationWorkers {
public:
    DestinationWorkers(const RelayContext& relay, const Token& ctx) : relay_(relay), ctx_(ctx) {}

    void start(const std::shared_ptr<Dest>& d);
    void stop(const std::shared_ptr<Dest>& d);
    // Why d cannot be tried at all with this ffmpeg (none, too old, cannot
    // run, or for rtmps:// no certificate check); empty when it can.
    std::string refusal(const Dest& d) const;

private:
    void run(const Token& token, const std::shared_ptr<Dest>& d);
    void work(const Token& token, const std::shared_ptr<Dest>& d);

    const RelayContext& relay_;
    const Token& ctx_;
};

}  // namespace castrel
