// The control page, embedded into the executable at build time.
#pragma once

#include <string_view>

namespace castrel {
std::string_view controlPage();
}
