// One running copy per configuration file: a lock the system lets go of
// when the process ends, however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace castrel::platform {

// Held for as long as it lives.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
    // Where this copy's control page is, for a later start to find.
    virtual void announcePort(std::int64_t port) = 0;
};

struct InstanceClaim {
    std::unique_ptr<InstanceLock> lock;  // ours
    bool heldElsewhere = false;          // another process has it
    std::string err;                     // neither: why no lock could be made
};

// Linux: flock on a file beside the configuration (instanceLockFile). Windows:
// a named mutex in the session's Local\ namespace, its name derived from the
// configuration's full path, and a small named mapping for the port.
InstanceClaim claimInstance(const std::string& configPath);
// The port the holder announced; nullopt before it has, or when none holds it.
std::optional<std::int64_t> runningInstancePort(const std::string& configPath);

}  // namespace castrel::platform
