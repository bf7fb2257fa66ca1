// Windows: the process's environment and the facts of the system.
#include "platform/environment.hpp"

#include <windows.h>
// After <windows.h>:
#include <shellapi.h>

#include <ctime>

#include "platform/windows_text.hpp"

namespace castrel::platform {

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

std::string tempDir() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return {};
    std::wstring path(buf, n);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return narrow(path);
}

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

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

bool startOpensPage() { return true; }

bool isWindows() { return true; }
// Windows holds what it is asked for, and a buffer asked for turns its own
// growing of it off.
std::int64_t sendBufferFor(std::int64_t bytes) { return bytes; }

}  // namespace castrel::platform
