#include <dirent.h>
#include <sys/resource.h>

#include "platform/descriptors.hpp"

namespace castrel::platform {

void raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

namespace {

// Descriptors open now, the one that lists them not counted.
std::optional<std::size_t> openDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return std::nullopt;
    std::size_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n > 0 ? n - 1 : 0;
}

}  // namespace

std::optional<std::size_t> descriptorsLeft() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    auto open = openDescriptors();
    if (!open) return std::nullopt;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    return limit > *open ? limit - *open : 0;
}

}  // namespace castrel::platform
