// Child processes on Linux: fork + exec with pipes, killed on a token, reaped
// without ever signalling a reused process id.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/posix_fd.hpp"
#include "platform/process.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/thread_safety.hpp"
#include "support/token.hpp"

namespace castrel::platform {
namespace {

std::string systemMessage(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

// Both ends close-on-exec: a child started by another thread at the same
// moment must never keep one of them.
int makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    readEnd = Fd(p[0]);
    writeEnd = Fd(p[1]);
    return 0;
}

void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        ::sigaction(SIGPIPE, &ign, nullptr);
    });
}

// Nothing to hide on Linux: children have no window. Kept so that every
// launch goes through the same step on both platforms.
void hide() {}

int openFileLimit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
    return rl.rlim_cur > 1048576 ? 1048576 : static_cast<int>(rl.rlim_cur);
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
    const char* path;
    char* const* argv;
    int streams[3];  // become 0, 1, 2
    int report;      // close-on-exec pipe that carries errno if exec fails, or -1
    pid_t parent;
    int fdLimit;
    bool dieWithParent;
};

[[noreturn]] void failInChild(int report, int err) {
    if (report >= 0)
        while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
        }
    ::_exit(127);
}

// Closes every descriptor from 3 up except `keep` (-1: none). The HTTP
// library's sockets may lack close-on-exec, so this is not left to O_CLOEXEC.
void closeAllAbove2Except(int keep, int fdLimit) {
    bool done = true;
#ifdef SYS_close_range
    if (keep < 3) {
        done = ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
    } else {
        if (keep > 3) done = ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u) == 0;
        if (done) done = ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0;
    }
#else
    done = false;
#endif
    if (!done)
        for (int fd = 3; fd < fdLimit; ++fd)
            if (fd != keep) ::close(fd);
}

[[noreturn]] void runChild(ChildPlan plan) {
    if (plan.dieWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(plan.report, errno);
        // The parent may have died before the line above took effect.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    // Lift every descriptor we still need clear of 0..2 first, so that no
    // dup2 below overwrites another one (and none is a no-op dup2 that
    // would leave close-on-exec set).
    auto lift = [&](int& fd) {
        if (fd < 0 || fd >= 3) return;
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) failInChild(plan.report, errno);
        fd = moved;
    };
    lift(plan.report);
    for (int& fd : plan.streams) lift(fd);
    for (int i = 0; i < 3; ++i)
        if (::dup2(plan.streams[i], i) < 0) failInChild(plan.report, errno);
    closeAllAbove2Except(plan.report, plan.fdLimit);
    ::execv(plan.path, plan.argv);
    failInChild(plan.report, errno);
}

// Arguments as exec wants them; they live until the parent returns.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    Argv(const std::string& path, const std::vector<std::string>& args) {
        storage.reserve(args.size() + 1);
        storage.push_back(path);
        storage.insert(storage.end(), args.begin(), args.end());
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

bool holdsZero(const std::string& path, const std::vector<std::string>& args) {
    if (path.find('\0') != std::string::npos) return true;
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) return true;
    return false;
}

// Waits for the child to exec (0) or to report why it could not (errno).
int readExecReport(int fd) {
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    if (got == 0) return 0;
    return got == sizeof err ? err : EIO;
}

void reapNow(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

std::string statusText(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string text = "signal: ";
        if (const char* d = sigdescr_np(sig)) {
            for (const char* c = d; *c; ++c) text += char(std::tolower((unsigned char)*c));
        } else {
            text += std::to_string(sig);
        }
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "exit status " + std::to_string(status);
}

class PosixProcess final : public Process {
public:
    PosixProcess(pid_t pid, Fd in, Fd out, Fd err, std::function<void(std::string_view)> sink)
        : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), sink_(std::move(sink)) {}

    // Starts the stderr copier; false when no thread could be made.
    bool startCopier() {
        try {
            copier_ = std::thread([this] { copyStderr(); });
            return true;
        } catch (...) {
            return false;
        }
    }

    // From now on a firing token kills the child (at once if it has fired).
    void bindTo(const Token& token) { kill_.emplace(token, Killer{this}); }

    ~PosixProcess() override {
        kill_.reset();  // waits for a kill in progress on another thread
        {
            LockGuard lock(reapMu_);
            if (!reaped_) {
                // Nobody waited: a child left behind would run unsupervised.
                ::kill(pid_, SIGKILL);
                int status = 0;
                reapNow(pid_, &status);
                reaped_ = true;
            }
        }
        if (copier_.joinable()) copier_.join();
        // The descriptors close here, when no thread can use them any more.
    }

    long readOut(void* buf, std::size_t n) override {
        if (waited_.load(std::memory_order_acquire)) return 0;
        for (;;) {
            ssize_t r = ::read(out_.get(), buf, n);
            if (r >= 0) return static_cast<long>(r);
            if (errno != EINTR) return -1;
        }
    }

    bool writeIn(const void* data, std::size_t n) override {
        if (!in_.ok() || waited_.load(std::memory_order_acquire)) return false;
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t w = ::write(in_.get(), p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;  // EPIPE once the child is gone (SIGPIPE is ignored)
            }
            p += w;
            n -= std::size_t(w);
        }
        return true;
    }

    bool writeInAll(std::span<const Piece> pieces) override {
        if (!in_.ok() || waited_.load(std::memory_order_acquire)) return false;
        constexpr std::size_t batch = 64;  // well under IOV_MAX
        iovec iov[batch];
        std::size_t next = 0;
        while (next < pieces.size()) {
            std::size_t n = 0;
            for (; n < batch && next < pieces.size(); ++next)
                if (pieces[next].size > 0) iov[n++] = {const_cast<void*>(pieces[next].data), pieces[next].size};
            if (!writeAllOf(iov, n)) return false;
        }
        return true;
    }

    // Only the writer thread touches stdin, so closing it here is safe.
    void closeIn() override { in_.reset(); }

    // Writes n buffers whole, through as many writev calls as the pipe needs.
    bool writeAllOf(iovec* iov, std::size_t n) {
        std::size_t at = 0;
        while (at < n) {
            ssize_t w = ::writev(in_.get(), iov + at, static_cast<int>(n - at));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;  // EPIPE once the child is gone
            }
            for (auto left = std::size_t(w); left > 0;) {
                if (left >= iov[at].iov_len) {
                    left -= iov[at].iov_len;
                    ++at;
                } else {
                    iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
                    iov[at].iov_len -= left;
                    left = 0;
                }
            }
        }
        return true;
    }

    std::string wait() override {
        LockGuard w(waitMu_);
        if (waited_.load(std::memory_order_relaxed)) return result_;
        // Wait for the exit without reaping, so the pid stays ours while a
        // kill may still be sent; reap under the lock the kill takes.
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        int status = 0;
        int waitErr = 0;
        {
            LockGuard lock(reapMu_);
            while (::waitpid(pid_, &status, 0) < 0) {
                if (errno == EINTR) continue;
                waitErr = errno;
                break;
            }
            reaped_ = true;
        }
        if (copier_.joinable()) copier_.join();
        result_ = waitErr ? "wait: " + systemMessage(waitErr) : statusText(status);
        waited_.store(true, std::memory_order_release);
        return result_;
    }

    long pid() const override { return pid_; }

private:
    struct Killer {
        PosixProcess* self;
        void operator()() const noexcept { self->killNow(); }
    };

    void sinkFailed() noexcept {
        sinkOk_ = false;
        try {
            logLine("stderr copier: " + currentExceptionText());
        } catch (...) {
        }
    }

    void killNow() {
        LockGuard lock(reapMu_);
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    // Drains the pipe to its end whatever the sink does: a sink that throws
    // is logged and given nothing more, and the child never blocks on a
    // full stderr.
    void copyStderr() {
        char buf[8192];
        for (;;) {
            ssize_t r = ::read(err_.get(), buf, sizeof buf);
            if (r > 0) {
                try {
                    if (sink_ && sinkOk_) sink_(std::string_view(buf, std::size_t(r)));
                } catch (...) {
                    sinkFailed();
                }
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            return;  // end of the stream: the child and all holders closed it
        }
    }

    const pid_t pid_;
    Fd in_, out_, err_;
    std::function<void(std::string_view)> sink_;
    bool sinkOk_ = true;  // the copier's own
    std::thread copier_;

    // Taken inside the token's lock, by the kill.
    Mutex reapMu_ ACQUIRED_AFTER(Token::State::mu);
    bool reaped_ GUARDED_BY(reapMu_) = false;

    Mutex waitMu_ ACQUIRED_BEFORE(reapMu_);
    std::atomic<bool> waited_{false};
    std::string result_ GUARDED_BY(waitMu_);

    std::optional<TokenCallback> kill_;
};

Started failed(const std::string& path, int err) {
    return Started{nullptr, "fork/exec " + path + ": " + systemMessage(err)};
}

}  // namespace

// Each child is given PR_SET_PDEATHSIG when it is launched; there is nothing
// process-wide to set up.
void killChildrenOnExit() {}

Started startProcess(const Launch& launch, const Token& token) {
    ignoreSigpipe();
    if (token.fired()) return failed(launch.path, ECANCELED);
    if (holdsZero(launch.path, launch.args)) return failed(launch.path, EINVAL);
    hide();

    Argv argv(launch.path, launch.args);
    Fd inR, inW, outR, outW, errR, errW, reportR, reportW;
    int err = 0;
    if (launch.stdinPipe) {
        err = makePipe(inR, inW);
    } else {
        inR = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!inR.ok()) err = errno;
    }
    if (!err) err = makePipe(outR, outW);
    if (!err) err = makePipe(errR, errW);
    if (!err) err = makePipe(reportR, reportW);
    if (err) return failed(launch.path, err);

    ChildPlan plan{launch.path.c_str(),
                   argv.ptrs.data(),
                   {inR.get(), outW.get(), errW.get()},
                   reportW.get(),
                   ::getpid(),
                   openFileLimit(),
                   true};
    pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    if (pid < 0) return failed(launch.path, errno);

    inR.reset();
    outW.reset();
    errW.reset();
    reportW.reset();
    if (int execErr = readExecReport(reportR.get())) {
        int status = 0;
        reapNow(pid, &status);
        return failed(launch.path, execErr);
    }

    auto proc = std::make_shared<PosixProcess>(pid, std::move(inW), std::move(outR), std::move(errR), launch.onStderr);
    if (!proc->startCopier()) return failed(launch.path, EAGAIN);  // the destructor kills it
    proc->bindTo(token);
    return Started{std::move(proc), {}};
}

// The opener is detached from us and outlives the process anyway: no hand-over wait.
void openBrowser(const std::string& url, int /*handOverMs*/) {
    std::string opener = lookPath("xdg-open");
    if (opener.empty() || url.find('\0') != std::string::npos) return;
    Argv argv(opener, {url});
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.ok()) return;
    int fdLimit = openFileLimit();
    pid_t first = ::fork();
    if (first == 0) {
        // The grandchild runs the opener; this middle child ends at once so
        // that the grandchild is adopted and reaped by the system, never a
        // zombie of ours. It is not tied to our life: the browser stays.
        pid_t second = ::_Fork();
        if (second != 0) ::_exit(0);
        ::setsid();
        int fd = devNull.get();
        runChild(ChildPlan{argv.storage[0].c_str(), argv.ptrs.data(), {fd, fd, fd}, -1, 0, fdLimit, false});
    }
    if (first > 0) {
        int status = 0;
        reapNow(first, &status);
    }
}

}  // namespace castrel::platform
