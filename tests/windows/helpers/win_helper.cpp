// What the Windows tests need to do from inside wine:
//   end-session             sends the program's hidden window what Windows
//                           sends at log-off: WM_QUERYENDSESSION, then
//                           WM_ENDSESSION; prints "query=<answer>" and, once
//                           the second is answered (or the program is gone),
//                           "ended"
//   hold PATH MS            opens PATH sharing nothing, prints "held", keeps
//                           it MS milliseconds, closes it, prints "released"
//   delete PATH             DeleteFileW, as Explorer deletes a file; prints
//                           "deleted" or "error=<code>"
//   console-parent EXE ARG… runs EXE with a console of its own but no
//                           standard handles for EXE (as a GUI program started
//                           from a console window), waits for it, then prints
//                           "exit=<status>" and what the console shows
//   tray-host MS            stands in for Explorer's notification area for MS
//                           milliseconds (a window "Shell_TrayWnd" that takes
//                           what Shell_NotifyIconW sends); prints "host", then
//                           per icon message "add|modify|delete tip=<tip>"
//                           and, with a balloon, " balloon=<title>|<text>"
//   tray-send WHAT          sends the program's tray window what a user's
//                           click or Explorer sends: open (a double-click of
//                           the icon), stop, quit (the menu's entries),
//                           explorer-restarted (TaskbarCreated); prints "sent"
#include <windows.h>
// After <windows.h>:
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int endSession() {
    HWND hwnd = nullptr;
    for (int i = 0; i < 200 && !hwnd; ++i) {
        hwnd = FindWindowW(L"VarokeCastrelSession", nullptr);
        if (!hwnd) Sleep(50);
    }
    if (!hwnd) {
        say("no window");
        return 1;
    }
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer)) {
        say("query unanswered");
        return 1;
    }
    say("query=" + std::to_string(answer));
    SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &answer);
    say("ended");
    return 0;
}

int hold(const wchar_t* path, const wchar_t* ms) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        say("cannot open: " + std::to_string(GetLastError()));
        return 1;
    }
    say("held");
    Sleep(DWORD(_wtoi(ms)));
    CloseHandle(h);
    say("released");
    return 0;
}

std::wstring quoted(const std::wstring& a) { return L"\"" + a + L"\""; }

int consoleParent(int argc, wchar_t** argv) {
    FreeConsole();
    if (!AllocConsole()) {
        say("no console: " + std::to_string(GetLastError()));
        return 1;
    }
    std::wstring line = quoted(argv[2]);
    for (int i = 3; i < argc; ++i) line += L" " + std::wstring(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // all three null: none at all
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        say("cannot start: " + std::to_string(GetLastError()));
        return 1;
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    say("exit=" + std::to_string(code));
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (con == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(con, &info)) {
        say("no screen");
        return 1;
    }
    const SHORT width = info.dwSize.X;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        std::wstring row(std::size_t(width), L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(con, row.data(), DWORD(width), COORD{0, y}, &got);
        row.resize(got);
        while (!row.empty() && row.back() == L' ') row.pop_back();
        say("| " + utf8(row));
    }
    return 0;
}

// What wine's shell32 sends the notification area in WM_COPYDATA (its
// platform-independent form of NOTIFYICONDATAW), up to the balloon's flags.
struct WineNotifyData {
    LONG hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uTimeoutOrVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};

LRESULT CALLBACK trayHostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (cds->cbData < sizeof(WineNotifyData)) {
            say("short copydata");
            return TRUE;
        }
        const auto* nd = static_cast<const WineNotifyData*>(cds->lpData);
        const char* what = cds->dwData == NIM_ADD      ? "add"
                           : cds->dwData == NIM_MODIFY ? "modify"
                           : cds->dwData == NIM_DELETE ? "delete"
                                                       : "other";
        std::string line = std::string(what);
        if (nd->uFlags & NIF_TIP) line += " tip=" + utf8(std::wstring(nd->szTip, wcsnlen(nd->szTip, 128)));
        if (nd->uFlags & NIF_INFO)
            line += " balloon=" + utf8(std::wstring(nd->szInfoTitle, wcsnlen(nd->szInfoTitle, 64))) + "|" +
                    utf8(std::wstring(nd->szInfo, wcsnlen(nd->szInfo, 256)));
        say(line);
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int trayHost(const wchar_t* ms) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = trayHostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Shell_TrayWnd";
    RegisterClassExW(&wc);
    HWND hwnd =
        CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        say("no host window: " + std::to_string(GetLastError()));
        return 1;
    }
    SetTimer(hwnd, 1, UINT(_wtoi(ms)), nullptr);
    say("host");
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (m.message == WM_TIMER && m.hwnd == hwnd) break;
        DispatchMessageW(&m);
    }
    return 0;
}

int traySend(const std::wstring& what) {
    HWND hwnd = nullptr;
    for (int i = 0; i < 400 && !hwnd; ++i) {
        hwnd = FindWindowW(L"VarokeCastrelTray", nullptr);
        if (!hwnd) Sleep(50);
    }
    if (!hwnd) {
        say("no window");
        return 1;
    }
    BOOL ok = FALSE;
    if (what == L"open") ok = PostMessageW(hwnd, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
    if (what == L"stop") ok = PostMessageW(hwnd, WM_COMMAND, 1002, 0);
    if (what == L"quit") ok = PostMessageW(hwnd, WM_COMMAND, 1003, 0);
    if (what == L"explorer-restarted") ok = PostMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    say(ok ? "sent" : "not sent");
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"end-session") return endSession();
    if (what == L"hold" && argc == 4) return hold(argv[2], argv[3]);
    if (what == L"delete" && argc == 3) {
        if (DeleteFileW(argv[2])) return say("deleted"), 0;
        return say("error=" + std::to_string(GetLastError())), 1;
    }
    if (what == L"console-parent" && argc >= 3) return consoleParent(argc, argv);
    if (what == L"tray-host" && argc == 3) return trayHost(argv[2]);
    if (what == L"tray-send" && argc == 3) return traySend(argv[2]);
    say("usage: win_helper end-session | hold PATH MS | delete PATH | console-parent EXE ARG... | tray-host MS | "
        "tray-send open|stop|quit|explorer-restarted");
    return 2;
}
