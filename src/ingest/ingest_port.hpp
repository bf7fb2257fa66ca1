// Whether another program holds the port OBS sends to. The ingest child
// fails at once when it cannot bind; such a child is not counted as
// listening while it starts, or the port would flicker between taken and
// free at each new attempt.
#pragma once

#include <chrono>
#include <string_view>

#include "support/thread_safety.hpp"

namespace castrel {

// The ingest child's stderr says it could not bind its port (Linux and
// Windows wordings; 10048 is WSAEADDRINUSE).
bool bindFailed(std::string_view tailText);

class IngestPort {
public:
    using Clock = std::chrono::steady_clock;
    // A child that has run this long did bind: failing to bind is immediate.
    static constexpr auto settle = std::chrono::milliseconds(1500);

    void launched(Clock::time_point now) {
        LockGuard lock(mu_);
        launchedAt_ = now;
    }
    // A child ended; true when this ends a free spell (a new streak of
    // failures to bind begins, worth one log line).
    bool ended(bool couldNotBind) {
        LockGuard lock(mu_);
        const bool begins = couldNotBind && !taken_;
        taken_ = couldNotBind;
        return begins;
    }
    // As the page should see it, given whether a child runs now.
    bool taken(bool childRuns, Clock::time_point now) {
        LockGuard lock(mu_);
        return taken_ && (!childRuns || now - launchedAt_ < settle);
    }

private:
    Mutex mu_;  // a leaf, taken under the App mutex by the state
    bool taken_ GUARDED_BY(mu_) = false;
    Clock::time_point launchedAt_ GUARDED_BY(mu_){};
};

}  // namespace castrel
