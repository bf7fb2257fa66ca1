// Linux: paths, files and the lookup of executables.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/path_rules.hpp"
#include "platform/posix_fd.hpp"

namespace castrel::platform {

namespace {

constexpr auto kStyle = rules::Style::posix;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 0111) == 0) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- paths and files ----------------------------------------------------------

char separator() { return '/'; }

std::string joinPath(const std::string& dir, const std::string& name) { return rules::join(dir, name, kStyle); }

std::string dirName(const std::string& path) { return rules::dir(path, kStyle); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    if (isDirectory(path)) return true;
    const std::string parent = dirName(path);
    if (parent != path && parent != "." && !makeDirs(parent)) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Someone else may have made it in the meantime.
    return isDirectory(path);
}

std::optional<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    return readAll(fd.get());
}

namespace {

FileStatus lastError() { return FileStatus{std::system_category().message(errno)}; }

}  // namespace

FileStatus writeFileDurable(const std::string& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok()) return lastError();
    // An old file keeps its mode through O_TRUNC; the content may be secret.
    if (::fchmod(fd.get(), 0600) != 0) return lastError();
    if (!writeAll(fd.get(), data.data(), data.size())) return lastError();
    if (::fsync(fd.get()) != 0) return lastError();
    if (!fd.close()) return lastError();
    return {};
}

FileStatus replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    // The new name is only durable once the folder is on disk too. Some file
    // systems refuse to sync a folder; the rename has happened regardless.
    Fd dir(::open(dirName(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
    return {};
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

class PosixAppendFile final : public AppendFile {
public:
    explicit PosixAppendFile(int fd) : fd_(fd) {}
    // With O_APPEND one write() lands whole at the end, so lines of two
    // processes never mix. A write the disk cuts short (full, or over a size
    // limit) would leave part of a line, cut anywhere in a character, with
    // the next line glued to it: what it did write is taken back.
    void write(std::string_view data) override {
        const off_t before = ::lseek(fd_.get(), 0, SEEK_END);
        if (!writeAll(fd_.get(), data.data(), data.size()) && before >= 0) {
            if (::ftruncate(fd_.get(), before) != 0) {
                // Nothing more to be done: the log is the place errors go.
            }
        }
    }

private:
    Fd fd_;
};

}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixAppendFile>(fd);
}

// ---- executable lookup ----------------------------------------------------------

std::string executableFileName(const std::string& base) { return base; }

std::string lookPath(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return {};
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string{};
    // The first match decides; one that comes from a relative entry ("" means
    // ".") is refused, unless a later absolute entry yields that same file.
    std::string relativeMatch;
    for (std::string entry : rules::splitList(getEnv("PATH").value_or(""), kStyle)) {
        if (entry.empty()) entry = ".";
        const std::string candidate = joinPath(entry, name);
        if (!isExecutableFile(candidate)) continue;
        if (!rules::isAbs(candidate, kStyle)) {
            if (relativeMatch.empty()) relativeMatch = candidate;
            continue;
        }
        if (relativeMatch.empty() || sameFile(relativeMatch, candidate)) return candidate;
        return {};
    }
    return {};
}

}  // namespace castrel::platform
