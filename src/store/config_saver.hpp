// Putting config.json on the disk, in the order the changes were made, with
// no lock of the state held: a slow disk delays the file, never the page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/config.hpp"
#include "support/log.hpp"
#include "support/thread_safety.hpp"

namespace castrel {

// What one save writes: the file's bytes (nullopt when a key could not be
// protected) and its place in the order of saves. Taken by the owner of the
// configuration under its lock.
struct SaveSnapshot {
    std::uint64_t seq = 0;
    std::optional<std::string> text;
};

class ConfigSaver {
public:
    // Puts a snapshot on the disk. Snapshots are written in their order; one
    // older than a snapshot already written is dropped, as the newer one
    // holds what it had. The caller holds no lock of the state.
    void write(const SaveSnapshot& snapshot) EXCLUDES(mu, errorMu);
    // Why the last save did not reach the file (the system's text, or that a
    // key could not be protected); empty once a save has. The page shows it.
    std::string error() EXCLUDES(errorMu);

    std::string path;                   // set before the first save, never changed after
    Mutex mu ACQUIRED_BEFORE(errorMu);  // serialises writes
    // The file at path could not be read: it is moved aside before the first
    // save and never saved over. While it cannot be moved, changes stay in
    // memory only.
    bool fileUnreadable GUARDED_BY(mu) = false;
    std::function<std::string(const std::string&)> moveFileAside = [](const std::string& p) { return moveAside(p); };
    // The first failure of a streak is logged, the others are not.
    LogSink logFailure = [](std::string_view line) { logLine(line); };
    // Guards errorText alone. Taken under the state's lock (the state reads
    // it) and under mu; the log's lock is taken inside it.
    Mutex errorMu;

private:
    void writeFile(const SaveSnapshot& snapshot) REQUIRES(mu);
    void failed(std::string reason, const std::string& logText) REQUIRES(mu);

    std::uint64_t savedSeq_ GUARDED_BY(mu) = 0;
    std::string errorText_ GUARDED_BY(errorMu);
};

}  // namespace castrel
