// The answers every part of the control API gives alike.
#pragma once

#include <string>
#include <string_view>

#include "control/api.hpp"

namespace castrel::control {

HttpResponse plainError(int status, std::string body);
HttpResponse jsonResponse(std::string_view encoded);
// {"error": message}
HttpResponse fail(int status, std::string_view message);
HttpResponse okResponse();

}  // namespace castrel::control
