// Windows: the Run value of the user's registry, and Task Manager's switch for it.
#include "platform/autostart.hpp"

#include <windows.h>

#include <cwchar>
#include <optional>

#include "platform/autostart_rules.hpp"
#include "platform/windows_text.hpp"

namespace castrel::platform {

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

namespace {

bool writeRunValue(const std::string& program) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::wstring data = widen(autostart::runValueData(program));
    const std::wstring name = runValueName();
    LSTATUS s = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return s == ERROR_SUCCESS;
}

}  // namespace

bool enableAutostart(const std::string& program) {
    if (program.empty() || !writeRunValue(program)) return false;
    clearTaskManagerSwitch();
    return true;
}

void refreshAutostart(const std::string& program) {
    // Only the bare path an earlier version wrote: arguments someone added stay.
    auto data = readRunValue();
    if (!data || !runValueStarts(program) || !autostart::runValueArguments(*data).empty()) return;
    writeRunValue(program);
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
