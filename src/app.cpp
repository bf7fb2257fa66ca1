#include "app.hpp"

#include "relay/startup.hpp"
#include "support/log.hpp"

namespace castrel {

std::string App::ffmpegRefusal() const {
    if (ff.empty()) return std::string(texts::noFFmpeg);
    if (!ffFailure.empty()) return ffmpegUnusableShort();
    if (ffmpegTooOld(ffVersion)) return texts::ffmpegTooOld;
    return {};
}

SaveSnapshot App::snapshotForSave() { return {++saveSeq, encodeConfig(cfg)}; }

void App::save() {
    SaveSnapshot snapshot;
    {
        LockGuard lock(mu);
        snapshot = snapshotForSave();
    }
    writeSave(snapshot);
}

std::string App::saveError() {
    LockGuard lock(saveErrorMu);
    return saveErrorText;
}

void App::writeSave(const SaveSnapshot& snapshot) {
    LockGuard lock(saveMu);
    // A newer snapshot, which holds this one's changes, is on the disk already
    // (or failed to get there, and said so).
    if (snapshot.seq <= savedSeq) return;
    writeFile(snapshot);
    savedSeq = snapshot.seq;
}

void App::writeFile(const SaveSnapshot& snapshot) {
    if (fileUnreadable) {
        auto moved = moveFileAside(path);
        if (moved.empty()) {
            const std::string why(texts::oldFileNotMoved);
            return saveFailed(why, std::string(texts::saveFailed) + why);
        }
        logLine("Không đọc được file cấu hình, đã giữ lại bản cũ: " + moved);
        fileUnreadable = false;
    }
    std::string reason;
    switch (writeConfig(path, snapshot.text, &reason)) {
        case SaveResult::written: {
            LockGuard errorLock(saveErrorMu);
            saveErrorText.clear();
            return;
        }
        case SaveResult::keyUnprotected:
            return saveFailed(std::string(texts::keyUnprotected),
                              "Không bảo vệ được khoá luồng, cấu hình chưa được lưu");
        case SaveResult::notWritten:
            return saveFailed(reason, std::string(texts::saveFailed) + reason);
    }
}

void App::saveFailed(std::string reason, const std::string& logText) {
    LockGuard lock(saveErrorMu);
    if (saveErrorText.empty()) logSaveFailure(logText);
    saveErrorText = reason.empty() ? std::string(texts::unknownReason) : std::move(reason);
}

}  // namespace castrel
