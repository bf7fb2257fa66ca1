// Linux only: the folders the XDG base directory variables name.
#pragma once

#include <string>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"

namespace castrel::platform {

// A folder named by an XDG variable, which only counts when absolute.
inline std::string xdgDir(const char* var, const char* homeFallback) {
    if (auto v = getEnv(var); v && rules::isAbs(*v, rules::Style::posix)) return *v;
    auto home = getEnv("HOME");
    if (!home || home->empty()) return {};
    return joinPath(*home, homeFallback);
}

}  // namespace castrel::platform
