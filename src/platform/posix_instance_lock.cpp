// Linux: the one-copy lock is flock on a file beside the configuration.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/instance_lock.hpp"
#include "platform/instance_rules.hpp"
#include "platform/posix_fd.hpp"

namespace castrel::platform {

namespace {

class FileLock final : public InstanceLock {
public:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    void announcePort(std::int64_t port) override {
        const std::string rec = instance::portRecord(port);
        // The file is never removed: removing it races with a start that
        // has just opened it and would lock an orphan.
        if (::ftruncate(fd_.get(), 0) == 0) (void)!::pwrite(fd_.get(), rec.data(), rec.size(), 0);
    }

private:
    Fd fd_;
};

}  // namespace

InstanceClaim claimInstance(const std::string& configPath) {
    InstanceClaim out;
    const std::string path = instance::lockFile(configPath);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) {
        out.err = path + ": " + std::strerror(errno);
        return out;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            out.heldElsewhere = true;
        else
            out.err = path + ": " + std::strerror(errno);
        return out;
    }
    out.lock = std::make_unique<FileLock>(std::move(fd));
    return out;
}

std::optional<std::int64_t> runningInstancePort(const std::string& configPath) {
    const std::string path = instance::lockFile(configPath);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return std::nullopt;
    char buf[16];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return instance::readPortRecord(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace castrel::platform
