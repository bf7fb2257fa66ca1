#include "store/config_saver.hpp"
#include "support/texts.hpp"

namespace castrel {

std::string ConfigSaver::error() {
    LockGuard lock(errorMu);
    return errorText_;
}

void ConfigSaver::write(const SaveSnapshot& snapshot) {
    LockGuard lock(mu);
    // A newer snapshot, which holds this one's changes, is on the disk already
    // (or failed to get there, and said so).
    if (snapshot.seq <= savedSeq_) return;
    writeFile(snapshot);
    savedSeq_ = snapshot.seq;
}

void ConfigSaver::writeFile(const SaveSnapshot& snapshot) {
    if (fileUnreadable) {
        auto moved = moveFileAside(path);
        if (moved.empty()) {
            const std::string why(texts::oldFileNotMoved);
            return failed(why, std::string(texts::saveFailed) + why);
        }
        logLine(std::string(texts::oldFileKept) + moved);
        fileUnreadable = false;
    }
    std::string reason;
    switch (writeConfig(path, snapshot.text, &reason)) {
        case SaveResult::written: {
            LockGuard errorLock(errorMu);
            errorText_.clear();
            return;
        }
        case SaveResult::keyUnprotected:
            return failed(std::string(texts::keyUnprotected), std::string(texts::keyUnprotectedLog));
        case SaveResult::notWritten:
            return failed(reason, std::string(texts::saveFailed) + reason);
    }
}

void ConfigSaver::failed(std::string reason, const std::string& logText) {
    LockGuard lock(errorMu);
    if (errorText_.empty()) logFailure(logText);
    errorText_ = reason.empty() ? std::string(texts::unknownReason) : std::move(reason);
}

}  // namespace castrel
