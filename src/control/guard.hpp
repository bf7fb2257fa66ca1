// The Host check, the origin guard and the headers every answer carries.
#pragma once

#include <cstdint>
#include <optional>

#include "control/api.hpp"
#include "control/router.hpp"

namespace castrel::control {

// The Host check, then the origin guard; nothing when both pass.
std::optional<HttpResponse> refusal(std::int64_t port, const HttpRequest& req, const std::optional<Target>& target);

}  // namespace castrel::control
