// Child processes on Windows: CreateProcessW with exactly three inherited
// handles, hidden, terminated on a token.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cmdline.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/windows_errors.hpp"
#include "platform/windows_handle.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/thread_safety.hpp"
#include "support/token.hpp"

namespace castrel::platform {
namespace {

// Stricter than windows_text.hpp's widen: a path or argument that is not
// UTF-8 is refused rather than started with U+FFFD in it.
std::optional<std::wstring> widen(std::string_view s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
    return w;
}

// The launch step that keeps every child off the desktop: its window hidden,
// and no console window made for it.
void hide(STARTUPINFOW& si, DWORD& creationFlags) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    creationFlags |= CREATE_NO_WINDOW;
}

// Both ends are made private: spawn lets the child's end be inherited only
// while it creates that child.
DWORD makePipe(Handle& readEnd, Handle& writeEnd) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 65536)) return GetLastError();
    readEnd = Handle(r);
    writeEnd = Handle(w);
    return 0;
}

Handle openNullDevice() {
    return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

// Serialises the moments a child's handles are inheritable. The handle list
// alone keeps them from other children on Windows, but wine 8 ignores it:
// there a browser launcher started beside the ingest child inherited that
// child's stderr, its copier never saw the end, and the program's end hung.
std::mutex& inheritMu() {
    static std::mutex mu;
    return mu;
}

// The handles inheritable for the life of this object only.
class InheritableWhile {
public:
    InheritableWhile(const HANDLE* list, DWORD count) : list_(list), count_(count) {
        for (DWORD i = 0; i < count_; ++i) SetHandleInformation(list_[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    ~InheritableWhile() {
        for (DWORD i = 0; i < count_; ++i) SetHandleInformation(list_[i], HANDLE_FLAG_INHERIT, 0);
    }
    InheritableWhile(const InheritableWhile&) = delete;
    InheritableWhile& operator=(const InheritableWhile&) = delete;

private:
    const HANDLE* list_;
    DWORD count_;
};

struct Spawned {
    Handle process;
    DWORD pid = 0;
    DWORD err = 0;
};

// Puts a child created suspended in the job and lets it run; one the job
// cannot take is ended before it ran, rather than left to outlive us.
DWORD joinJobAndResume(HANDLE job, const PROCESS_INFORMATION& pi) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        const DWORD err = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        return err;
    }
    ResumeThread(pi.hThread);
    return 0;
}

// Creates the child with exactly the given standard handles inherited, even
// when other threads create children with their own at the same moment. With
// a job, the child runs only once it is in it.
Spawned spawn(const std::wstring& app, std::wstring commandLine, HANDLE in, HANDLE out, HANDLE err,
              DWORD extraFlags = 0, HANDLE job = nullptr) {
    HANDLE list[3];
    DWORD count = 0;
    for (HANDLE h : {in, out, err}) {
        bool seen = false;
        for (DWORD i = 0; i < count; ++i) seen = seen || list[i] == h;
        if (!seen) list[count++] = h;  // the list must not repeat a handle
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return {{}, 0, GetLastError()};
    Spawned result;
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE), nullptr,
                                   nullptr)) {
        result.err = GetLastError();
        DeleteProcThreadAttributeList(attrs);
        return result;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | extraFlags;
    if (job) flags |= CREATE_SUSPENDED;
    hide(si.StartupInfo, flags);
    // A child that dies while it is being made never ran its program: wine
    // reports that as ERROR_INTERNAL_ERROR when a new process's loader fails
    // now and then under load. It is made again; any other failure stands.
    std::lock_guard creating(inheritMu());
    InheritableWhile inheritable(list, count);
    for (int attempt = 1;; ++attempt) {
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &si.StartupInfo, &pi)) {
            const DWORD joinErr = job ? joinJobAndResume(job, pi) : 0;
            CloseHandle(pi.hThread);
            if (joinErr) {
                CloseHandle(pi.hProcess);
                result.err = joinErr;
                break;
            }
            result.process = Handle(pi.hProcess);
            result.pid = pi.dwProcessId;
            result.err = 0;
            break;
        }
        result.err = GetLastError();
        if (result.err != ERROR_INTERNAL_ERROR || attempt == 3) break;
    }
    DeleteProcThreadAttributeList(attrs);
    return result;
}

std::string exitText(DWORD code) {
    if (code == 0) return {};
    if (code < 65536) return "exit status " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(code));
    return std::string("exit status 0x") + hex;
}

class WindowsProcess final : public Process {
public:
    WindowsProcess(Handle process, DWORD pid, Handle in, Handle out, Handle err,
                   std::function<void(std::string_view)> sink)
        : process_(std::move(process)),
          pid_(pid),
          in_(std::move(in)),
          out_(std::move(out)),
          err_(std::move(err)),
          sink_(std::move(sink)) {}

    bool startCopier() {
        try {
            copier_ = std::thread([this] { copyStderr(); });
            return true;
        } catch (...) {
            return false;
        }
    }

    void bindTo(const Token& token) { kill_.emplace(token, Killer{this}); }

    ~WindowsProcess() override {
        kill_.reset();  // waits for a termination in progress on another thread
        if (!waited_.load(std::memory_order_acquire)) {
            // Nobody waited: a child left behind would run unsupervised.
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), INFINITE);
        }
        if (copier_.joinable()) copier_.join();
        // The handles close here, when no thread can use them any more.
    }

    long readOut(void* buf, std::size_t n) override {
        if (waited_.load(std::memory_order_acquire) || n == 0) return 0;
        DWORD want = n > 1u << 30 ? 1u << 30 : DWORD(n);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(out_.get(), buf, want, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
            if (got > 0) return long(got);
            // A zero-length write by the child is not the end of the stream.
        }
    }

    bool writeIn(const void* data, std::size_t n) override {
        if (!in_.ok() || waited_.load(std::memory_order_acquire)) return false;
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            DWORD put = 0;
            DWORD want = n > 1u << 30 ? 1u << 30 : DWORD(n);
            if (!WriteFile(in_.get(), p, want, &put, nullptr)) return false;
            p += put;
            n -= put;
        }
        return true;
    }

    // Only the writer thread touches stdin, so closing it here is safe.
    void closeIn() override { in_.reset(); }

    std::string wait() override {
        LockGuard w(waitMu_);
        if (waited_.load(std::memory_order_relaxed)) return result_;
        WaitForSingleObject(process_.get(), INFINITE);
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code))
            result_ = "wait: " + systemMessage(GetLastError());
        else
            result_ = exitText(code);
        if (copier_.joinable()) copier_.join();
        waited_.store(true, std::memory_order_release);
        return result_;
    }

    long pid() const override { return long(pid_); }

private:
    struct Killer {
        WindowsProcess* self;
        // The handle stays open until the destructor has removed this
        // callback, so it can never name another process.
        void operator()() const noexcept { TerminateProcess(self->process_.get(), 1); }
    };

    // Drains the pipe to its end whatever the sink does: a sink that throws
    // is logged and given nothing more, and the child never blocks on a
    // full stderr.
    void copyStderr() {
        char buf[8192];
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(err_.get(), buf, sizeof buf, &got, nullptr)) return;  // broken pipe: done
            try {
                if (got > 0 && sink_ && sinkOk_) sink_(std::string_view(buf, got));
            } catch (...) {
                sinkOk_ = false;
                try {
                    logLine("stderr copier: " + currentExceptionText());
                } catch (...) {
                }
            }
        }
    }

    Handle process_;
    const DWORD pid_;
    Handle in_, out_, err_;
    std::function<void(std::string_view)> sink_;
    bool sinkOk_ = true;  // the copier's own
    std::thread copier_;

    Mutex waitMu_;
    std::atomic<bool> waited_{false};
    std::string result_ GUARDED_BY(waitMu_);

    std::optional<TokenCallback> kill_;
};

Started failed(const std::string& path, const std::string& message) {
    return Started{nullptr, "fork/exec " + path + ": " + message};
}

}  // namespace

namespace {
std::atomic<HANDLE> g_childJob{nullptr};
}  // namespace

namespace detail {

// The kill-on-close job once killChildrenOnExit has made it (a HANDLE); null
// before, or when none could be made.
void* childJob() { return g_childJob.load(); }

}  // namespace detail

void killChildrenOnExit() {
    // No "DLL not found" or crash box for a windowless program: children
    // inherit this mode (none is started with CREATE_DEFAULT_ERROR_MODE),
    // and a child whose loader fails then just exits with its status.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    JOBOBJECT_BASIC_LIMIT_INFORMATION& basic = limits.BasicLimitInformation;
    // Breakaway is allowed for the browser opener alone: a browser it starts
    // must not close with us. A process of the job that crashes ends at
    // once, without the error report box.
    basic.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                       JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    static_assert(JobObjectExtendedLimitInformation == 9);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return;
    AssignProcessToJobObject(job, GetCurrentProcess());
    // The handle stays open for the life of the process: its closing at exit
    // is what ends the children. Each child is also put in it by its handle,
    // so that one it cannot take is known (and ended) at its start.
    g_childJob.store(job);
}

Started startProcess(const Launch& launch, const Token& token) {
    if (token.fired()) return failed(launch.path, systemMessage(ERROR_CANCELLED));
    auto line = cmdline::commandLine(launch.path, launch.args);
    std::optional<std::wstring> app = widen(launch.path), wideLine;
    if (line) wideLine = widen(*line);
    if (!line || !app || !wideLine) return failed(launch.path, systemMessage(ERROR_INVALID_PARAMETER));

    Handle inR, inW, outR, outW, errR, errW;
    DWORD err = 0;
    if (launch.stdinPipe) {
        err = makePipe(inR, inW);
    } else {
        inR = openNullDevice();
        if (!inR.ok()) err = GetLastError();
    }
    if (!err) err = makePipe(outR, outW);
    if (!err) err = makePipe(errR, errW);
    if (err) return failed(launch.path, systemMessage(err));

    Spawned child = spawn(*app, std::move(*wideLine), inR.get(), outW.get(), errW.get(), 0,
                          static_cast<HANDLE>(detail::childJob()));
    // Our copies of the child's ends go at once: the streams end when it ends.
    inR.reset();
    outW.reset();
    errW.reset();
    if (!child.process.ok()) return failed(launch.path, systemMessage(child.err));

    auto proc = std::make_shared<WindowsProcess>(std::move(child.process), child.pid, std::move(inW), std::move(outR),
                                                 std::move(errR), launch.onStderr);
    if (!proc->startCopier())  // the destructor terminates it
        return failed(launch.path, systemMessage(ERROR_NOT_ENOUGH_MEMORY));
    proc->bindTo(token);
    return Started{std::move(proc), {}};
}

void openBrowser(const std::string& url, int handOverMs) {
    std::string exe = lookPath("rundll32");
    if (exe.empty()) return;
    auto line = cmdline::commandLine(exe, {"url.dll,FileProtocolHandler", url});
    if (!line) return;
    auto app = widen(exe);
    auto wideLine = widen(*line);
    if (!app || !wideLine) return;
    Handle nul = openNullDevice();
    if (!nul.ok()) return;
    // Bound to no token; its handle closes here, after the optional hand-over wait.
    // Out of our job, so that a browser it starts outlives us; a job of
    // someone else's may forbid that, and then it starts inside.
    Spawned launcher = spawn(*app, *wideLine, nul.get(), nul.get(), nul.get(), CREATE_BREAKAWAY_FROM_JOB);
    if (!launcher.process.ok() && launcher.err == ERROR_ACCESS_DENIED)
        launcher = spawn(*app, std::move(*wideLine), nul.get(), nul.get(), nul.get());
    if (handOverMs > 0 && launcher.process.ok())
        WaitForSingleObject(launcher.process.get(), static_cast<DWORD>(handOverMs));
}

}  // namespace castrel::platform
