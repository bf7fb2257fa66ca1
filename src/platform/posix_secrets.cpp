// Linux: secrets sealed with libsodium under a per-user key file; getrandom.
#include "platform/secrets.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/posix_fd.hpp"
#include "platform/posix_xdg.hpp"

namespace castrel::platform {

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
    bool written = writeAll(fd.get(), reinterpret_cast<const char*>(key), sizeof key) && ::fsync(fd.get()) == 0;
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
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(clear.data()),
                          clear.size(), nonce, reinterpret_cast<const unsigned char*>(key->data()));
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
    int rc = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
        sealed.size() - crypto_secretbox_NONCEBYTES, nonce, reinterpret_cast<const unsigned char*>(key->data()));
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

}  // namespace castrel::platform
