// Windows implementation of the platform layer (child processes and the
// browser live in windows_process.cpp). Wide strings stay inside this file.
#include <windows.h>
// After <windows.h>:
#include <bcrypt.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/autostart_rules.hpp"
#include "platform/path_rules.hpp"
#include "platform/platform.hpp"
#include "platform/windows_errors.hpp"
#include "platform/windows_job.hpp"

namespace castrel::platform {

namespace {

constexpr auto kStyle = rules::Style::windows;

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Closes a handle when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    bool close() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h == INVALID_HANDLE_VALUE || h == nullptr || CloseHandle(h);
    }
    void reset() { close(); }

private:
    HANDLE h_;
};

bool writeAll(HANDLE h, const char* p, std::size_t n) {
    while (n > 0) {
        DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return false;
        p += written;
        n -= written;
    }
    return true;
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isFile(const std::string& path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// ---- process environment ----------------------------------------------------

void useOneHeap() {}

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!wargv) {
        // The C runtime's own reading, in the ANSI code page: better than nothing.
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
        return out;
    }
    for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return out;
}

std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    std::wstring buf(128, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

std::string configDir() { return getEnv("AppData").value_or(""); }

std::string executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

// ---- paths and files ----------------------------------------------------------

char separator() { return '\\'; }

std::string joinPath(const std::string& dir, const std::string& name) {
    return rules::join(dir, name, kStyle);
}

std::string dirName(const std::string& path) { return rules::dir(path, kStyle); }

bool exists(const std::string& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::string& path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    if (isDirectory(path)) return true;
    const std::string parent = dirName(path);
    if (parent != path && parent != "." && !makeDirs(parent)) return false;
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
    return isDirectory(path);
}

std::optional<std::string> readFile(const std::string& path) {
    Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
        if (got == 0) return out;
        out.append(buf, got);
    }
}

namespace {

FileStatus lastError() {
    std::string text = systemMessage(GetLastError());
    // The system's texts end in a full stop.
    if (text.ends_with('.')) text.pop_back();
    return FileStatus{std::move(text)};
}

}  // namespace

FileStatus writeFileDurable(const std::string& path, std::string_view data) {
    Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return lastError();
    if (!writeAll(h.get(), data.data(), data.size())) return lastError();
    if (!FlushFileBuffers(h.get())) return lastError();
    if (!h.close()) return lastError();
    return {};
}

namespace {

// What another program holding the file open a moment gives: an antivirus
// or an indexer looks at every file just written.
bool heldByAnother(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

constexpr int kReplaceTries = 20;
constexpr DWORD kReplacePauseMs = 50;  // so about a second in all

}  // namespace

FileStatus replaceFile(const std::string& from, const std::string& to) {
    const std::wstring wfrom = widen(from), wto = widen(to);
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD err = GetLastError();
        if (attempt == kReplaceTries || !heldByAnother(err)) {
            SetLastError(err);
            return lastError();
        }
        Sleep(kReplacePauseMs);
    }
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool removeFile(const std::string& path) { return DeleteFileW(widen(path).c_str()) != 0; }

namespace {

class WindowsAppendFile final : public AppendFile {
public:
    explicit WindowsAppendFile(HANDLE h) : h_(h) {}
    // Opened with append access only, every WriteFile lands whole at the end.
    // The lock covers file systems (and wine) that emulate append by seeking:
    // the threads of this process at least never overwrite each other.
    void write(std::string_view data) override {
        std::lock_guard lk(mu_);
        writeAll(h_.get(), data.data(), data.size());
    }

private:
    std::mutex mu_;
    Handle h_;
};

}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path) {
    // No security attributes: the handle is not inherited by children. The
    // user may read, move or delete the log while the program runs.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsAppendFile>(h);
}

void writeTerminal(std::string_view) {}

void writeStderr(std::string_view data) {
    // A GUI-subsystem program normally has no standard error at all.
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        // A console shows UTF-8 bytes correctly only as wide text.
        const std::wstring w = widen(data);
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    writeAll(h, data.data(), data.size());
}

void writeToUser(std::string_view data) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) return writeStderr(data);
    // Started from a console window: a GUI program gets none of its own,
    // but may write to its parent's. Already attached to one (wine attaches
    // a GUI child to its parent's): that one.
    const bool attached = AttachConsole(ATTACH_PARENT_PROCESS);
    if (!attached && GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_ALREADY_EXISTS) return;
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (con != INVALID_HANDLE_VALUE) {
        const std::wstring w = widen(data);
        DWORD written = 0;
        WriteConsoleW(con, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        CloseHandle(con);
    }
    if (attached) FreeConsole();
}

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

// ---- executable lookup ----------------------------------------------------------

namespace {

bool isProgramExtension(std::string_view ext) { return ext == ".com" || ext == ".exe"; }

// A .bat or .cmd would run through cmd.exe, which splits the command line at
// "&" (stream keys carry one): only programs count, in PATHEXT's order.
std::vector<std::string> pathExtensions() {
    std::string lower = getEnv("PATHEXT").value_or("");
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= lower.size()) {
        std::size_t end = lower.find(';', start);
        if (end == std::string::npos) end = lower.size();
        std::string e = lower.substr(start, end - start);
        if (!e.empty() && e[0] != '.') e.insert(0, ".");
        if (isProgramExtension(e) && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
        start = end + 1;
    }
    if (out.empty()) return {".com", ".exe"};
    return out;
}

// The extension: from the last "." after the last separator or colon,
// lower-cased; empty when there is none.
std::string extensionOf(const std::string& file) {
    std::size_t dot = file.rfind('.');
    if (dot == std::string::npos) return {};
    std::size_t sep = file.find_last_of(":\\/");
    if (sep != std::string::npos && sep > dot) return {};
    std::string ext = file.substr(dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

std::optional<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
    if (isProgramExtension(extensionOf(file)) && isFile(file)) return file;
    // Also for names that have an extension: "tool.x" may be "tool.x.exe".
    for (const auto& e : exts) {
        if (isFile(file + e)) return file + e;
    }
    return std::nullopt;
}

struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileId(const std::string& path) {
    Handle h(CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool sameFile(const std::string& a, const std::string& b) {
    auto ia = fileId(a), ib = fileId(b);
    return ia && ib && *ia == *ib;
}

}  // namespace

std::string executableFileName(const std::string& base) { return base + ".exe"; }

bool isWindows() { return true; }
// Windows holds what it is asked for, and a buffer asked for turns its own
// growing of it off.
std::int64_t sendBufferFor(std::int64_t bytes) { return bytes; }

std::string lookPath(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return {};
    const auto exts = pathExtensions();
    if (name.find_first_of(":\\/") != std::string::npos) return findExecutable(name, exts).value_or("");

    // A match that only the working folder or a relative PATH entry gives is
    // refused; it may still be accepted when an absolute entry names the same file.
    std::optional<std::string> implicit;
    if (!getEnv("NoDefaultCurrentDirectoryInExePath")) implicit = findExecutable(joinPath(".", name), exts);
    for (const auto& dir : rules::splitList(getEnv("PATH").value_or(""), kStyle)) {
        if (dir.empty()) continue;
        auto found = findExecutable(joinPath(dir, name), exts);
        if (!found) continue;
        if (implicit) {
            if (!sameFile(*implicit, *found)) return {};
            implicit.reset();
        }
        if (!rules::isAbs(*found, kStyle)) {
            implicit = found;
            continue;
        }
        return *found;
    }
    return {};
}

// ---- children -------------------------------------------------------------------

namespace {
std::atomic<HANDLE> g_childJob{nullptr};
}  // namespace

void* detail::childJob() { return g_childJob.load(); }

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

// ---- the interrupt ------------------------------------------------------------

namespace {

// One active watch. The handler routine cannot carry state, so the active
// watches are kept in a list the routine can reach.
struct WatchState {
    std::recursive_mutex mu;  // held while the callback runs; the callback may release
    bool active = true;
    std::function<void()> callback;
};

struct Watches {
    std::mutex mu;
    std::vector<std::shared_ptr<WatchState>> list;
};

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
        std::lock_guard lk(watches().mu);
        now = watches().list;
    }
    bool handled = false;
    for (const auto& w : now) {
        std::lock_guard lk(w->mu);
        if (!w->active) continue;
        w->callback();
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
            std::lock_guard lk(w.mu);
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
    std::lock_guard lk(w.mu);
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
        std::lock_guard lk(sessionWatches().mu);
        now = sessionWatches().list;
    }
    for (const auto& w : now) {
        std::lock_guard lk(w->mu);
        if (w->active) w->callback();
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
        hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kSessionWindowClass, L"Varoke Castrel", WS_POPUP, 0, 0, 0, 0,
                               nullptr, nullptr, wc.hInstance, nullptr);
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
            std::lock_guard lk(w.mu);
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
    std::lock_guard lk(w.mu);
    w.list.push_back(st);
    return std::make_unique<SessionWatch>(std::move(st));
}

// ---- secrets ------------------------------------------------------------------

namespace {

std::optional<std::string> takeBlob(DATA_BLOB& out) {
    std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return s;
}

DATA_BLOB blobOf(std::string_view s) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(s.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
    return b;
}

}  // namespace

std::optional<std::string> protect(std::string_view clear) {
    if (clear.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
    DATA_BLOB in = blobOf(clear), out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    return takeBlob(out);
}

std::optional<std::string> unprotect(std::string_view sealed) {
    if (sealed.empty() || sealed.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
    DATA_BLOB in = blobOf(sealed), out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    return takeBlob(out);
}

void randomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
        p += chunk;
        n -= chunk;
    }
}

// ---- start at sign-in ------------------------------------------------------------

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager's Startup tab keeps its own switch for each Run value:
// the first byte odd means disabled there.
constexpr wchar_t kApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring runValueName() { return widen(autostart::runValueName); }

// The Run value's data (REG_EXPAND_SZ expanded); nullopt when there is none
// or it is not text.
std::optional<std::string> readRunValue() {
    const std::wstring name = runValueName();
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
        if (s != ERROR_SUCCESS) return std::nullopt;
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        s = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &size);
        if (s == ERROR_MORE_DATA) continue;  // it grew in between
        if (s != ERROR_SUCCESS) return std::nullopt;
        buf.resize(wcsnlen(buf.c_str(), buf.size()));
        return narrow(buf);
    }
    return std::nullopt;
}

// Windows paths compare without regard to case.
bool samePathText(const std::string& a, const std::string& b) {
    const std::wstring wa = widen(a), wb = widen(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

bool runValueStarts(const std::string& program) {
    auto data = readRunValue();
    return data && !program.empty() && samePathText(autostart::runValueProgram(*data), program);
}

bool disabledInTaskManager() {
    const std::wstring name = runValueName();
    BYTE flags[12] = {};
    DWORD size = sizeof flags;
    LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, flags, &size);
    return s == ERROR_SUCCESS && size > 0 && (flags[0] & 1) != 0;
}

// Switching on from the page overrides an earlier "Disable" in Task Manager.
void clearTaskManagerSwitch() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, runValueName().c_str());
    RegCloseKey(key);
}

}  // namespace

bool autostartEnabled(const std::string& program) { return runValueStarts(program) && !disabledInTaskManager(); }

bool enableAutostart(const std::string& program) {
    if (program.empty()) return false;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::wstring data = widen(autostart::runValueData(program));
    const std::wstring name = runValueName();
    LSTATUS s = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return false;
    clearTaskManagerSwitch();
    return true;
}

bool disableAutostart(const std::string& program) {
    if (!runValueStarts(program)) return true;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
    const std::wstring name = runValueName();
    LSTATUS s = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
}

}  // namespace castrel::platform
