// Windows: standard error and the console of the parent process.
#include "platform/console.hpp"

#include <windows.h>

#include "platform/windows_handle.hpp"
#include "platform/windows_text.hpp"

namespace castrel::platform {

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

}  // namespace castrel::platform
