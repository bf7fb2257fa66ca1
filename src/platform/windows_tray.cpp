// Windows: the notification-area icon, on a hidden top-level window of a
// thread of its own (TaskbarCreated, sent when Explorer restarts, reaches
// top-level windows only). Every Shell_NotifyIconW call is made there.
#include "platform/tray.hpp"

#include <windows.h>
// After <windows.h>:
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "platform/windows_text.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/texts.hpp"
#include "support/thread_safety.hpp"

namespace castrel::platform {

namespace {

constexpr wchar_t kTrayWindowClass[] = L"VarokeCastrelTray";
constexpr UINT kNotifyMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kUpdateMessage = WM_APP + 2;  // show() or notify() was called
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
enum : UINT { cmdOpenPage = 1001, cmdStopAll = 1002, cmdQuit = 1003 };

void copyInto(wchar_t* dst, std::size_t cap, const std::string& text) {
    const std::wstring w = widen(text);
    const std::size_t n = w.size() < cap ? w.size() : cap - 1;
    w.copy(dst, n);
    dst[n] = L'\0';
}

const char* lookName(TrayLook l) { return l == TrayLook::live ? "live" : l == TrayLook::problem ? "problem" : "idle"; }

struct Note {
    std::string title, text;
};

class WindowsTray final : public Tray {
public:
    WindowsTray(TrayMenu menu, std::string recordTo)
        : menu_(std::move(menu)), record_(std::move(recordTo)), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    bool start() {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ready) return false;
        thread_ = std::thread([this, ready] { run(ready); });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
        if (hwnd_) return true;
        thread_.join();
        return false;
    }

    ~WindowsTray() override {
        if (thread_.joinable()) close(std::chrono::milliseconds(INFINITE));
        if (done_) CloseHandle(done_);
    }

    bool close(std::chrono::milliseconds bound) override {
        closing_ = true;
        if (!thread_.joinable()) return true;
        if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        const DWORD wait = bound.count() >= INFINITE ? INFINITE : static_cast<DWORD>(bound.count());
        if (done_ && WaitForSingleObject(done_, wait) != WAIT_OBJECT_0) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

    void show(TrayLook look, const std::string& tip) override {
        {
            LockGuard lk(mu_);
            if (shown_ && look == look_ && tip == tip_) return;
            if (!shown_ || look != look_) record(std::string("look ") + lookName(look));
            if (!shown_ || tip != tip_) record("tip " + tip);
            shown_ = true;
            look_ = look;
            tip_ = tip;
        }
        PostMessageW(hwnd_, kUpdateMessage, 0, 0);
    }

    void notify(const std::string& title, const std::string& text) override {
        {
            LockGuard lk(mu_);
            record("balloon " + title + "|" + text);
            notes_.push_back({title, text});
        }
        PostMessageW(hwnd_, kUpdateMessage, 0, 0);
    }

    bool confirm(const std::string& question) override {
        const std::wstring q = widen(question), t = widen(texts::trayName);
        return MessageBoxW(hwnd_, q.c_str(), t.c_str(), MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
    }

private:
    // The tests' view of what the icon shows; appended whole, line by line.
    void record(const std::string& line) REQUIRES(mu_) {
        if (record_.empty()) return;
        if (FILE* f = _wfopen(widen(record_).c_str(), L"ab")) {
            std::fputs((line + "\n").c_str(), f);
            std::fclose(f);
        }
    }
    void recordNow(const std::string& line) EXCLUDES(mu_) {
        LockGuard lk(mu_);
        record(line);
    }

    HICON iconFor(TrayLook look) {
        const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
        const int id = look == TrayLook::live ? 2 : look == TrayLook::problem ? 3 : 1;
        auto load = [&](int res) {
            return static_cast<HICON>(
                LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(res), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
        };
        HICON h = load(id);
        return h ? h : load(1);
    }

    NOTIFYICONDATAW base() {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = kIconId;
        return nid;
    }

    // Adds the icon, or brings it up to date; what is new since is shown.
    void apply() {
        TrayLook look;
        std::string tip;
        std::deque<Note> notes;
        {
            LockGuard lk(mu_);
            look = look_;
            tip = tip_;
            notes.swap(notes_);
        }
        NOTIFYICONDATAW nid = base();
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = kNotifyMessage;
        if (!icons_[static_cast<int>(look)]) icons_[static_cast<int>(look)] = iconFor(look);
        nid.hIcon = icons_[static_cast<int>(look)];
        copyInto(nid.szTip, ARRAYSIZE(nid.szTip), tip);
        if (!added_) {
            added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
            if (added_ || !triedOnce_) recordNow(added_ ? "icon added" : "icon not added");
            triedOnce_ = !added_;
            // No notification area yet (a sign-in start before Explorer):
            // tried again until it is there, and at TaskbarCreated.
            if (!added_) SetTimer(hwnd_, kRetryTimer, 2000, nullptr);
        } else if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
            added_ = false;
        }
        for (const auto& n : notes) {
            if (!added_) break;
            NOTIFYICONDATAW info = base();
            info.uFlags = NIF_INFO;
            copyInto(info.szInfoTitle, ARRAYSIZE(info.szInfoTitle), n.title);
            copyInto(info.szInfo, ARRAYSIZE(info.szInfo), n.text);
            info.dwInfoFlags = NIIF_INFO;
            Shell_NotifyIconW(NIM_MODIFY, &info);
        }
    }

    void showMenu() {
        HMENU m = CreatePopupMenu();
        if (!m) return;
        AppendMenuW(m, MF_STRING, cmdOpenPage, widen(texts::trayOpenPage).c_str());
        AppendMenuW(m, MF_STRING, cmdStopAll, widen(texts::trayStopAll).c_str());
        AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(m, MF_STRING, cmdQuit, widen(texts::trayQuit).c_str());
        SetMenuDefaultItem(m, cmdOpenPage, FALSE);
        POINT at{};
        GetCursorPos(&at);
        // Without the foreground the menu does not close when clicked away.
        SetForegroundWindow(hwnd_);
        TrackPopupMenu(m, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
        PostMessageW(hwnd_, WM_NULL, 0, 0);
        DestroyMenu(m);
    }

    void runEntry(const std::function<void()>& fn, const char* name) {
        // Closing: what an entry refers to may be going.
        if (closing_) return;
        recordNow(std::string("command ") + name);
        try {
            if (fn) fn();
        } catch (...) {
            try {
                logLine(std::string("tray: ") + name + ": " + currentExceptionText());
            } catch (...) {
            }
        }
    }

    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
            added_ = false;
            triedOnce_ = false;
            apply();
            return 0;
        }
        switch (msg) {
            case kUpdateMessage:
                apply();
                return 0;
            case WM_TIMER:
                if (wp == kRetryTimer) {
                    KillTimer(hwnd_, kRetryTimer);
                    if (!added_) apply();
                }
                return 0;
            case kNotifyMessage:
                if (LOWORD(lp) == WM_LBUTTONDBLCLK) runEntry(menu_.openPage, "open");
                if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) showMenu();
                return 0;
            case WM_COMMAND:
                switch (LOWORD(wp)) {
                    case cmdOpenPage:
                        runEntry(menu_.openPage, "open");
                        break;
                    case cmdStopAll:
                        runEntry(menu_.stopAll, "stop");
                        break;
                    case cmdQuit:
                        runEntry(menu_.quit, "quit");
                        break;
                }
                return 0;
            case WM_CLOSE:
                DestroyWindow(hwnd_);
                return 0;
            case WM_DESTROY: {
                NOTIFYICONDATAW nid = base();
                if (added_) Shell_NotifyIconW(NIM_DELETE, &nid);
                PostQuitMessage(0);
                return 0;
            }
        }
        return DefWindowProcW(hwnd_, msg, wp, lp);
    }

    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* self = static_cast<WindowsTray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            self->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
        // Nothing may leave a window procedure through the system's frames.
        try {
            return self->handle(msg, wp, lp);
        } catch (...) {
            try {
                logLine("tray: " + currentExceptionText());
            } catch (...) {
            }
            return 0;
        }
    }

    void run(HANDLE ready) {
        try {
            taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kTrayWindowClass;
            RegisterClassExW(&wc);
            HWND h = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Varoke Castrel", WS_POPUP, 0, 0, 0, 0,
                                     nullptr, nullptr, wc.hInstance, this);
            if (!h) hwnd_ = nullptr;
            SetEvent(ready);
            if (!h) return;
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            for (HICON& i : icons_)
                if (i) DestroyIcon(i), i = nullptr;
        } catch (...) {
            SetEvent(ready);
            try {
                logLine("tray: " + currentExceptionText());
            } catch (...) {
            }
        }
        if (done_) SetEvent(done_);
    }

    TrayMenu menu_;
    const std::string record_;
    HANDLE done_;  // set as the window thread ends
    std::atomic<bool> closing_{false};
    std::thread thread_;
    HWND hwnd_ = nullptr;  // set once, before start() returns
    UINT taskbarCreated_ = 0;
    // The window thread's own:
    bool added_ = false;
    bool triedOnce_ = false;  // failed since the last TaskbarCreated: told once
    HICON icons_[3] = {};

    Mutex mu_;
    bool shown_ GUARDED_BY(mu_) = false;
    TrayLook look_ GUARDED_BY(mu_) = TrayLook::idle;
    std::string tip_ GUARDED_BY(mu_);
    std::deque<Note> notes_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Tray> startTray(TrayMenu menu, const std::string& recordTo) {
    auto tray = std::make_unique<WindowsTray>(std::move(menu), recordTo);
    if (!tray->start()) return nullptr;
    return tray;
}

}  // namespace castrel::platform
