// GET /api/state: the program, the input and every destination as the page
// shows them.
#pragma once

#include "control/api.hpp"

namespace castrel::control {

HttpResponse state(App& app);

}  // namespace castrel::control
