#include "media/lag.hpp"

#include <algorithm>

namespace castrel {

double LagFloor::behind(double raw, bool free, Clock::time_point now) {
    LockGuard lk(mu_);
    if (free) {
        free_.push_back({now, raw});
        while (free_.size() > kept || now - free_.front().at > window) free_.pop_front();
        floor_ = raw;
        for (const Sample& s : free_) floor_ = std::min(floor_, s.raw);
    }
    // While something waits the floor stays as it was last known.
    return std::max(0.0, raw - floor_);
}

}  // namespace castrel
