// Windows: Ctrl+C and Ctrl+Break through the console control routine, and
// the end of the session through a hidden window.
#include "platform/signals.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/thread_safety.hpp"

namespace castrel::platform {

namespace {

// One active watch. The handler routine cannot carry state, so the active
// watches are kept in a list the routine can reach.
struct WatchState {
    // Held while the callback runs; the callback may release, which takes it
    // again. Recursive, so not annotated: the analysis has no such lock.
    std::recursive_mutex mu;
    bool active = true;
    std::function<void()> callback;
};

struct Watches {
    Mutex mu;  // a leaf: let go before any callback runs
    std::vector<std::shared_ptr<WatchState>> list GUARDED_BY(mu);
};

// Runs on the system's threads (the console routine's, the session
// window's): what it throws is logged, never let out.
void callSafely(const std::function<void()>& callback) {
    try {
        callback();
    } catch (...) {
        try {
            logLine("interrupt watch: " + currentExceptionText());
        } catch (...) {
        }
    }
}

Watches& watches() {
    static Watches w;
    return w;
}

}  // namespace

namespace detail {

// The console control routine (not static, so tests can deliver events).
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // close, logoff, shutdown
    std::vector<std::shared_ptr<WatchState>> now;
    {
        LockGuard lk(watches().mu);
        now = watches().list;
    }
    bool handled = false;
    for (const auto& w : now) {
        std::lock_guard lk(w->mu);
        if (!w->active) continue;
        callSafely(w->callback);
        handled = true;
    }
    // With no watch left the default handling (ending the process) applies.
    return handled ? TRUE : FALSE;
}

}  // namespace detail

namespace {

using detail::onConsoleEvent;

class WindowsInterruptWatch final : public InterruptWatch {
public:
    explicit WindowsInterruptWatch(std::shared_ptr<WatchState> st) : st_(std::move(st)) {}
    ~WindowsInterruptWatch() override { release(); }

    void release() override {
        {
            auto& w = watches();
            LockGuard lk(w.mu);
            auto it = std::find(w.list.begin(), w.list.end(), st_);
            if (it == w.list.end()) return;
            w.list.erase(it);
            if (w.list.empty()) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        }
        // Waits for a callback in progress on another thread.
        std::lock_guard lk(st_->mu);
        st_->active = false;
    }

private:
    std::shared_ptr<WatchState> st_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt) {
    auto st = std::make_shared<WatchState>();
    st->callback = std::move(onInterrupt);
    auto& w = watches();
    LockGuard lk(w.mu);
    // Without a console nothing will ever arrive; the watch still works as one.
    if (w.list.empty()) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    w.list.push_back(st);
    return std::make_unique<WindowsInterruptWatch>(std::move(st));
}

// ---- the end of the session ------------------------------------------------------

namespace {

Watches& sessionWatches() {
    static Watches w;
    return w;
}

constexpr wchar_t kSessionWindowClass[] = L"VarokeCastrelSession";
// Windows lets a program answer WM_ENDSESSION for about five seconds before
// it offers to end it; the orderly end takes well under one.
constexpr DWORD kSessionEndWaitMs = 5000;

void callSessionWatches() {
    std::vector<std::shared_ptr<WatchState>> now;
    {
        LockGuard lk(sessionWatches().mu);
        now = sessionWatches().list;
    }
    for (const auto& w : now) {
        std::lock_guard lk(w->mu);
        if (w->active) callSafely(w->callback);
    }
}

LRESULT CALLBACK sessionWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION) {
        if (wp) {
            callSessionWatches();
            // The session may end the process once this returns: the answer
            // waits for the program to end by itself, children ended and
            // settings saved. ExitProcess ends this wait with the rest.
            Sleep(kSessionEndWaitMs);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A hidden top-level window of its own thread, for the life of the process:
// the session's end is sent to top-level windows only (a message-only
// window never gets it), and a GUI program gets no console event for it.
DWORD WINAPI sessionWindowThread(void* ready) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSessionWindowClass;
    HWND hwnd = nullptr;
    if (RegisterClassExW(&wc))
        hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kSessionWindowClass, L"Varoke Castrel", WS_POPUP, 0, 0, 0, 0, nullptr,
                               nullptr, wc.hInstance, nullptr);
    SetEvent(static_cast<HANDLE>(ready));
    if (!hwnd) return 1;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

void startSessionWindow() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) return;
    // Never joined: it lives until the process ends.
    HANDLE thread = CreateThread(nullptr, 0, sessionWindowThread, ready, 0, nullptr);
    if (thread) {
        WaitForSingleObject(ready, 5000);
        CloseHandle(thread);
    }
    CloseHandle(ready);
}

class SessionWatch final : public InterruptWatch {
public:
    explicit SessionWatch(std::shared_ptr<WatchState> st) : st_(std::move(st)) {}
    ~SessionWatch() override { release(); }
    void release() override {
        {
            auto& w = sessionWatches();
            LockGuard lk(w.mu);
            auto it = std::find(w.list.begin(), w.list.end(), st_);
            if (it == w.list.end()) return;
            w.list.erase(it);
        }
        std::lock_guard lk(st_->mu);
        st_->active = false;
    }

private:
    std::shared_ptr<WatchState> st_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchSessionEnd(std::function<void()> onSessionEnd) {
    static std::once_flag window;
    std::call_once(window, startSessionWindow);
    auto st = std::make_shared<WatchState>();
    st->callback = std::move(onSessionEnd);
    auto& w = sessionWatches();
    LockGuard lk(w.mu);
    w.list.push_back(st);
    return std::make_unique<SessionWatch>(std::move(st));
}

}  // namespace castrel::platform
