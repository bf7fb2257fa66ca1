// POST /api/dest: a destination's settings, decoded, checked and applied.
#pragma once

#include <mutex>
#include <string_view>

#include "control/api.hpp"

namespace castrel::control {

HttpResponse saveDest(App& app, std::string_view body);

// The change is made; what it saves is taken under the lock, and written
// once the lock is let go, so that the state and the page never wait for the
// disk. The answer still waits for it: an answered change is in the file.
void saveThenUnlock(App& app, std::unique_lock<std::mutex>& lock);

}  // namespace castrel::control
