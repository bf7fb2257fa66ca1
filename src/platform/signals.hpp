// The interrupt (SIGINT/SIGTERM, Ctrl+C) and the end of the user's session.
#pragma once

#include <functional>
#include <memory>

namespace castrel::platform {

// Calls onInterrupt (from a thread of the platform's) on SIGINT/SIGTERM or
// CTRL_C_EVENT/CTRL_BREAK_EVENT; interrupts that arrive together may be
// reported once. release() stops the notification and restores the default
// handling (an interrupt then ends the process); once it returns, the callback
// is not running and never runs again. release() may be called more than
// once, and from the callback itself (which must not destroy the watch);
// the destructor releases. Several watches may be active at once; each is
// called.
class InterruptWatch {
public:
    virtual ~InterruptWatch() = default;
    virtual void release() = 0;
};
// Null only when the notification cannot be set up at all (Linux: no pipe
// could be made, or eight watches are already active).
std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt);

// Calls onSessionEnd (from a thread of the platform's) when the user's
// session ends: log-off or shutdown (Windows: WM_QUERYENDSESSION is
// answered yes, and at WM_ENDSESSION the callback runs and the answer waits,
// up to a few seconds, for the process to end by itself, since the system
// may end it as soon as every program has answered). release() as for
// InterruptWatch. Null where there is nothing to watch (Linux, where the
// session's end is a SIGTERM, which watchInterrupt takes).
std::unique_ptr<InterruptWatch> watchSessionEnd(std::function<void()> onSessionEnd);

}  // namespace castrel::platform
