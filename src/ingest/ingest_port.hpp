// Whether another program holds the port OBS sends to. The ingest child
// fails at once when it cannot bind; such a child is not counted as
// listening while it starts, or the port would flicker between taken and
// free at each new attempt.
#pragma once

#include <chrono>
#include <string_view>

#include "support/thread_safety.hpp"

namespace castrel {

// Why the ingest child could not bind its port, read from its stderr:
// another program holds it (Linux's words, or WSAEADDRINUSE, 10048), or the
// system refuses it (WSAEACCES, 10013: a range Windows keeps for Hyper-V or
// WSL, or a holder with SO_EXCLUSIVEADDRUSE; EACCES, a port below 1024).
enum class BindFailure { none, inUse, refused };
BindFailure bindFailure(std::string_view tailText);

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
    bool ended(BindFailure failure) {
        LockGuard lock(mu_);
        const bool couldNotBind = failure != BindFailure::none;
        const bool begins = couldNotBind && (!taken_ || refused_ != (failure == BindFailure::refused));
        taken_ = couldNotBind;
        refused_ = failure == BindFailure::refused;
        return begins;
    }
    // As the page should see it, given whether a child runs now.
    bool taken(bool childRuns, Clock::time_point now) {
        LockGuard lock(mu_);
        return taken_ && (!childRuns || now - launchedAt_ < settle);
    }

    // The port is not held by a program but refused by the system; read with taken().
    bool refused() {
        LockGuard lock(mu_);
        return taken_ && refused_;
    }

private:
    Mutex mu_;  // a leaf, taken under the App mutex by the state
    bool taken_ GUARDED_BY(mu_) = false;
    bool refused_ GUARDED_BY(mu_) = false;
    Clock::time_point launchedAt_ GUARDED_BY(mu_){};
};

}  // namespace castrel
