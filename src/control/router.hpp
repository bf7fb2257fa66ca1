// The request target as the router and the guard read it.
#pragma once

#include <string>

namespace castrel::control {

struct Target {
    std::string path;   // escaped, begins with "/"
    std::string query;  // escaped, without "?"
    std::string host;   // the authority of an absolute-form target
    bool absolute = false;
};

}  // namespace castrel::control
