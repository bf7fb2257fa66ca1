// POST /api/dest: a destination's settings, decoded, checked and applied.
#pragma once

#include <string_view>

#include "app.hpp"
#include "control/api.hpp"
#include "support/thread_safety.hpp"

namespace castrel::control {

HttpResponse saveDest(App& app, std::string_view body);

// The change is made; what it saves is taken under the lock, and written
// once the lock is let go, so that the state and the page never wait for the
// disk. The answer still waits for it: an answered change is in the file.
void saveThenUnlock(App& app, UniqueLock& lock) REQUIRES(app.mu) RELEASE(app.mu);

}  // namespace castrel::control
