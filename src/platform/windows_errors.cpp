#include "platform/windows_errors.hpp"

#include <windows.h>

#include <string_view>

#include "platform/windows_text.hpp"

namespace castrel::platform {

std::string systemMessage(unsigned long err) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    std::string text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    return text.empty() ? "winapi error #" + std::to_string(err) : text;
}

}  // namespace castrel::platform
