// The tray icon, kept told of the program's state (a task of the program's).
#pragma once

#include <cstdint>

namespace castrel {

struct App;

// Starts the task "tray" where the platform has a tray; it ends with ctx.
void startTrayFeed(App& app, std::int64_t port);

namespace control {
struct Glance;
// What the tray shows, read as the state view reads it.
Glance glance(App& app);
}  // namespace control

}  // namespace castrel
