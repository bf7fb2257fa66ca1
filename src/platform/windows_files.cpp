// Windows: paths, files and the lookup of executables.
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/environment.hpp"
#include "platform/path_rules.hpp"
#include "platform/windows_errors.hpp"
#include "platform/windows_handle.hpp"
#include "platform/windows_text.hpp"

namespace castrel::platform {

namespace {

constexpr auto kStyle = rules::Style::windows;

DWORD attributes(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isFile(const std::string& path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// ---- paths and files ----------------------------------------------------------

char separator() { return '\\'; }

std::string joinPath(const std::string& dir, const std::string& name) { return rules::join(dir, name, kStyle); }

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
    WindowsAppendFile(HANDLE h, std::wstring path) : h_(h), path_(std::move(path)) {}
    // Opened with append access only, every WriteFile lands whole at the end.
    // The lock covers file systems (and wine) that emulate append by seeking:
    // the threads of this process at least never overwrite each other. A
    // write the disk cuts short (full, or a quota) would leave part of a
    // line, cut anywhere in a character, with the next line glued to it:
    // what it did write is taken back.
    void write(std::string_view data) override {
        std::lock_guard lk(mu_);
        LARGE_INTEGER before{};
        const bool sized = GetFileSizeEx(h_.get(), &before);
        if (!writeAll(h_.get(), data.data(), data.size()) && sized) takeBack(before);
    }

private:
    // The append handle cannot set the file's end: a second handle does,
    // and only on the same file (the log may have been moved since).
    void takeBack(LARGE_INTEGER size) {
        Handle h(CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.ok() || !sameFile(h.get(), h_.get())) return;
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile = size;
        // Nothing more to be done when it fails: the log is the place errors go.
        SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end);
    }
    static bool sameFile(HANDLE a, HANDLE b) {
        BY_HANDLE_FILE_INFORMATION ia{}, ib{};
        return GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
               ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
    }

    std::mutex mu_;
    Handle h_;
    std::wstring path_;
};

}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path) {
    // No security attributes: the handle is not inherited by children. The
    // user may read, move or delete the log while the program runs. Reading
    // its attributes gives the size a cut-short write is taken back to.
    std::wstring wide = widen(path);
    HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsAppendFile>(h, std::move(wide));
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
        if (!e.empty() && e[0] != '.') e.insert(0, 1, '.');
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

}  // namespace castrel::platform
