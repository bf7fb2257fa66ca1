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
#include <windows.h>

#include <cstdio>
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
    say("usage: win_helper end-session | hold PATH MS | delete PATH | console-parent EXE ARG...");
    return 2;
}
