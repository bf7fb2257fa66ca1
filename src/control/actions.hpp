// The answers that act (on a destination, on all, on the program) and the
// page and its icon.
#pragma once

#include <string_view>

#include "control/api.hpp"

namespace castrel::control {

HttpResponse destAction(App& app, std::string_view id, std::string_view act);
// Ends a failed destination's back-off wait: its next attempt starts now.
// Nothing persisted changes, so nothing is saved.
HttpResponse retryAction(App& app, std::string_view id);
HttpResponse bulkAction(App& app, std::string_view act);
// Answers first; the token that an interrupt fires is fired once the answer
// is out, and shutdown then takes its one ordinary course.
HttpResponse quit(App& app);
HttpResponse autostartAction(App& app, std::string_view act);
HttpResponse page();
HttpResponse icon();

}  // namespace castrel::control
