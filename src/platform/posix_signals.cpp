// Linux: SIGINT and SIGTERM, each watch woken through a pipe of its own.
#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/posix_fd.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/thread_safety.hpp"

namespace castrel::platform {

namespace {

// The signal handler can only reach plain atomics. Each active watch owns one
// slot holding the write end of its pipe.
constexpr int kSlots = 8;
std::atomic<int> g_wakeFds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
// Handlers running right now; a watch waits for zero before closing its pipe,
// so a handler never writes into a descriptor number that was reused.
std::atomic<int> g_inHandler{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int) {
    const int savedErrno = errno;
    g_inHandler.fetch_add(1);
    for (auto& slot : g_wakeFds) {
        int fd = slot.load();
        if (fd >= 0) {
            char b = 1;
            // Non-blocking: a full pipe already holds a pending wake-up.
            [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
        }
    }
    g_inHandler.fetch_sub(1);
    errno = savedErrno;
}

// The handler is installed while at least one watch is active.
struct Dispositions {
    Mutex mu;                       // a leaf
    int active GUARDED_BY(mu) = 0;  // watches holding a slot
};
Dispositions& dispositions() {
    static Dispositions d;
    return d;
}

void setDispositions(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

class PosixInterruptWatch final : public InterruptWatch {
public:
    PosixInterruptWatch(int readFd, int writeFd, int slot, std::function<void()> cb)
        : readFd_(readFd), writeFd_(writeFd), slot_(slot) {
        thread_ = std::thread([this, cb = std::move(cb)] { watch(cb); });
    }
    ~PosixInterruptWatch() override { release(); }

    void release() override {
        if (!released_.exchange(true)) stopNotification();
        // The callback itself may release; it cannot wait for its own thread.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void stopNotification() {
        g_wakeFds[slot_].store(-1);
        {
            auto& d = dispositions();
            LockGuard lk(d.mu);
            if (--d.active == 0) setDispositions(SIG_DFL);
        }
        while (g_inHandler.load() != 0) std::this_thread::yield();
        // End of file on the read side tells the watcher to stop.
        writeFd_.reset();
    }

    void watch(const std::function<void()>& cb) {
        char buf[64];
        for (;;) {
            ssize_t r = ::read(readFd_.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || released_.load()) return;
            // A callback that throws is logged; the watch goes on.
            try {
                cb();
            } catch (...) {
                try {
                    logLine("interrupt watch: " + currentExceptionText());
                } catch (...) {
                }
            }
        }
    }

    Fd readFd_;
    Fd writeFd_;
    int slot_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto& d = dispositions();
    LockGuard lk(d.mu);
    for (int i = 0; i < kSlots; ++i) {
        int expected = -1;
        if (!g_wakeFds[i].compare_exchange_strong(expected, fds[1])) continue;
        if (d.active++ == 0) setDispositions(onSignal);
        return std::make_unique<PosixInterruptWatch>(fds[0], fds[1], i, std::move(onInterrupt));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
}

std::unique_ptr<InterruptWatch> watchSessionEnd(std::function<void()>) { return nullptr; }

}  // namespace castrel::platform
