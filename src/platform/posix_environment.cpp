// Linux: the process's environment and the facts of the system.
#include "platform/environment.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix_xdg.hpp"

namespace castrel::platform {

void useOneHeap() {
#ifdef M_ARENA_MAX
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string tempDir() {
    std::string dir = getEnv("TMPDIR").value_or("");
    if (dir.empty() || dir[0] != '/') return "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string executablePath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

bool startOpensPage() { return false; }

bool isWindows() { return false; }
// Linux doubles the figure asked for, and its queue then holds about 1.28
// times it in data (335 kB measured for 262144).
std::int64_t sendBufferFor(std::int64_t bytes) { return bytes * 100 / 128; }

}  // namespace castrel::platform
