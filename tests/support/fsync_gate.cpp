// A stand-in for a slow disk, put in front of a program with LD_PRELOAD:
// fsync and fdatasync as the C library has them, held back on request.
//
//   FSYNC_GATE=DIR    while DIR/hold exists, each fsync first opens the FIFO
//                     DIR/gate for reading (so the test's open for writing
//                     returns once a sync has reached it) and waits for one
//                     byte from it.
//   FSYNC_DELAY_MS=N  each fsync takes N ms more (for benchmarks).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void holdBack() {
    if (const char* dir = std::getenv("FSYNC_GATE")) {
        const std::string hold = std::string(dir) + "/hold";
        struct stat st;
        if (::stat(hold.c_str(), &st) == 0) {
            int fd = ::open((std::string(dir) + "/gate").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char byte;
                while (::read(fd, &byte, 1) < 0) {
                }
                ::close(fd);
            }
        }
    }
    if (const char* ms = std::getenv("FSYNC_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    holdBack();
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    holdBack();
    return real(fd);
}
