// Linux implementation of the platform layer (child processes and the browser
// live in posix_process.cpp).
#include "platform/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/autostart_rules.hpp"
#include "platform/path_rules.hpp"

namespace castrel::platform {

namespace {

constexpr auto kStyle = rules::Style::posix;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and reports whether close succeeded (it can report a
    // delayed write error).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<std::string> readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) return out;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

// A folder named by an XDG variable, which only counts when absolute.
std::string xdgDir(const char* var, const char* homeFallback) {
    if (auto v = getEnv(var); v && rules::isAbs(*v, kStyle)) return *v;
    auto home = getEnv("HOME");
    if (!home || home->empty()) return {};
    return joinPath(*home, homeFallback);
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 0111) == 0) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- process environment ----------------------------------------------------

void useOneHeap() {
#ifdef M_ARENA_MAX
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string executablePath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// ---- paths and files ----------------------------------------------------------

char separator() { return '/'; }

std::string joinPath(const std::string& dir, const std::string& name) {
    return rules::join(dir, name, kStyle);
}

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
    // processes never mix.
    void write(std::string_view data) override { writeAll(fd_.get(), data.data(), data.size()); }

private:
    Fd fd_;
};

}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixAppendFile>(fd);
}

void writeStderr(std::string_view data) { writeAll(2, data.data(), data.size()); }
void writeToUser(std::string_view data) { writeStderr(data); }
void writeTerminal(std::string_view data) { writeAll(1, data.data(), data.size()); }

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

// ---- executable lookup ----------------------------------------------------------

std::string executableFileName(const std::string& base) { return base; }

bool isWindows() { return false; }
// Linux doubles the figure asked for, and its queue then holds about 1.28
// times it in data (335 kB measured for 262144).
std::int64_t sendBufferFor(std::int64_t bytes) { return bytes * 100 / 128; }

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

// ---- children -------------------------------------------------------------------

// Each child is given PR_SET_PDEATHSIG when it is launched; there is nothing
// process-wide to set up.
void killChildrenOnExit() {}

// ---- the interrupt ------------------------------------------------------------

namespace {

// The signal handler can only reach plain atomics. Each active watch owns one
// slot holding the write end of its pipe.
constexpr int kSlots = 8;
std::atomic<int> g_wakeFds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
// Handlers running right now; a watch waits for zero before closing its pipe,
// so a handler never writes into a descriptor number that was reused.
std::atomic<int> g_inHandler{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int) {
    const int savedErrno = errno;
    g_inHandler.fetch_add(1);
    for (auto& slot : g_wakeFds) {
        int fd = slot.load();
        if (fd >= 0) {
            char b = 1;
            // Non-blocking: a full pipe already holds a pending wake-up.
            [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
        }
    }
    g_inHandler.fetch_sub(1);
    errno = savedErrno;
}

// The handler is installed while at least one watch is active.
struct Dispositions {
    std::mutex mu;
    int active = 0;  // watches holding a slot
};
Dispositions& dispositions() {
    static Dispositions d;
    return d;
}

void setDispositions(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

class PosixInterruptWatch final : public InterruptWatch {
public:
    PosixInterruptWatch(int readFd, int writeFd, int slot, std::function<void()> cb)
        : readFd_(readFd), writeFd_(writeFd), slot_(slot) {
        thread_ = std::thread([this, cb = std::move(cb)] { watch(cb); });
    }
    ~PosixInterruptWatch() override { release(); }

    void release() override {
        if (!released_.exchange(true)) stopNotification();
        // The callback itself may release; it cannot wait for its own thread.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void stopNotification() {
        g_wakeFds[slot_].store(-1);
        {
            auto& d = dispositions();
            std::lock_guard lk(d.mu);
            if (--d.active == 0) setDispositions(SIG_DFL);
        }
        while (g_inHandler.load() != 0) std::this_thread::yield();
        // End of file on the read side tells the watcher to stop.
        writeFd_.reset();
    }

    void watch(const std::function<void()>& cb) {
        char buf[64];
        for (;;) {
            ssize_t r = ::read(readFd_.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || released_.load()) return;
            cb();
        }
    }

    Fd readFd_;
    Fd writeFd_;
    int slot_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto& d = dispositions();
    std::lock_guard lk(d.mu);
    for (int i = 0; i < kSlots; ++i) {
        int expected = -1;
        if (!g_wakeFds[i].compare_exchange_strong(expected, fds[1])) continue;
        if (d.active++ == 0) setDispositions(onSignal);
        return std::make_unique<PosixInterruptWatch>(fds[0], fds[1], i, std::move(onInterrupt));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
}

std::unique_ptr<InterruptWatch> watchSessionEnd(std::function<void()>) { return nullptr; }

// ---- secrets ------------------------------------------------------------------

namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
static_assert(kKeySize == 32);

bool sodiumReady() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Reads the key file: exactly kKeySize bytes or nothing.
std::optional<std::string> readKeyFile(const std::string& path, bool& missing) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    missing = !fd.ok() && errno == ENOENT;
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto data = readAll(fd.get());
    if (!data || data->size() != kKeySize) {
        if (data) sodium_memzero(data->data(), data->size());
        return std::nullopt;
    }
    return data;
}

// Makes a new key file. The key is written in full to a private file first
// and then linked under its final name, which fails if another process got
// there first; a reader therefore never sees a partial key.
void createKeyFile(const std::string& folder, const std::string& path) {
    unsigned char suffix[8];
    randomBytes(suffix, sizeof suffix);
    std::string tmp = path + ".new-";
    for (unsigned char c : suffix) tmp += "0123456789abcdef"[c & 15];
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.ok()) return;
    unsigned char key[kKeySize];
    randomBytes(key, sizeof key);
    bool written = writeAll(fd.get(), reinterpret_cast<const char*>(key), sizeof key) &&
                   ::fsync(fd.get()) == 0;
    sodium_memzero(key, sizeof key);
    written = fd.close() && written;
    if (written && ::link(tmp.c_str(), path.c_str()) == 0) {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.ok()) ::fsync(dir.get());
    }
    ::unlink(tmp.c_str());
}

// The per-user key, created on first use. A key file of the wrong size is
// never replaced: what it protected would be lost for good.
std::optional<std::string> userKey() {
    const std::string dataDir = xdgDir("XDG_DATA_HOME", ".local/share");
    if (dataDir.empty()) return std::nullopt;
    const std::string folder = joinPath(dataDir, "Varoke Castrel");
    const std::string path = joinPath(folder, "secret.key");
    bool missing = false;
    if (auto key = readKeyFile(path, missing)) return key;
    if (!missing) return std::nullopt;
    if (!makeDirs(folder)) return std::nullopt;
    createKeyFile(folder, path);
    return readKeyFile(path, missing);
}

}  // namespace

std::optional<std::string> protect(std::string_view clear) {
    if (!sodiumReady()) return std::nullopt;
    auto key = userKey();
    if (!key) return std::nullopt;
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randomBytes(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    return out;
}

std::optional<std::string> unprotect(std::string_view sealed) {
    constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < overhead || !sodiumReady()) return std::nullopt;
    auto key = userKey();
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string out(sealed.size() - overhead, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                        nonce + crypto_secretbox_NONCEBYTES,
                                        sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                        reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    if (rc != 0) return std::nullopt;
    return out;
}

void randomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// ---- start at sign-in ------------------------------------------------------------

namespace {

std::string autostartFile() {
    auto base = configDir();
    if (base.empty()) return {};
    return joinPath(joinPath(base, "autostart"), std::string(autostart::desktopFileName));
}

// What the entry at file starts; nullopt when there is none.
std::optional<autostart::DesktopEntryView> readEntry(const std::string& file) {
    if (file.empty()) return std::nullopt;
    auto text = readFile(file);
    if (!text) return std::nullopt;
    return autostart::readDesktopEntry(*text);
}

bool entryStarts(const std::optional<autostart::DesktopEntryView>& entry, const std::string& program) {
    return entry && entry->program && *entry->program == program;
}

}  // namespace

bool autostartEnabled(const std::string& program) {
    if (program.empty()) return false;
    const auto entry = readEntry(autostartFile());
    return entryStarts(entry, program) && !entry->hidden;
}

bool enableAutostart(const std::string& program) {
    auto file = autostartFile();
    auto text = autostart::desktopEntry(program);
    if (file.empty() || program.empty() || !text || !makeDirs(dirName(file))) return false;
    // Replaced in one step: a session starting meanwhile never reads half an entry.
    return static_cast<bool>(replaceFileContents(file, *text));
}

bool disableAutostart(const std::string& program) {
    auto file = autostartFile();
    if (program.empty() || !entryStarts(readEntry(file), program)) return true;
    return removeFile(file) || errno == ENOENT;
}

}  // namespace castrel::platform
