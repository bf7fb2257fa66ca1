// How far behind live a destination's viewers are, as the media clock of its
// relay child tells it, with what that clock loses on the way taken out.
#pragma once

#include <chrono>
#include <deque>

#include "support/thread_safety.hpp"

namespace castrel {

// The relay child's media clock loses time for good where the input's does
// not go on as it was: ffmpeg squeezes a jump back or far ahead of the
// timestamps (a new ingest after a quick reconnect of OBS; video skipped for
// long on a slow link) out of its output clock, so the time since the start
// less the media time sent keeps that loss as lag. Whenever nothing waits
// for this destination (its queue young, nothing dropped for a while), the
// viewers wait no more than the child's own buffers: what the clock says
// then is its floor, taken out of what it says later.
class LagFloor {
public:
    using Clock = std::chrono::steady_clock;
    // The floor is the least of the readings while free in this window.
    static constexpr auto window = std::chrono::seconds(5);
    static constexpr std::size_t kept = 64;
    // raw: seconds behind by the media clock; free: nothing waits. Called
    // under the destination's lock; this lock is a leaf.
    double behind(double raw, bool free, Clock::time_point now) EXCLUDES(mu_);

private:
    struct Sample {
        Clock::time_point at;
        double raw;
    };
    Mutex mu_;
    std::deque<Sample> free_ GUARDED_BY(mu_);
    double floor_ GUARDED_BY(mu_) = 0;
};

}  // namespace castrel
