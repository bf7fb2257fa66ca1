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

void App::save() {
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
    switch (saveConfig(path, cfg, &reason)) {
        case SaveResult::written:
            saveError.clear();
            return;
        case SaveResult::keyUnprotected:
            return saveFailed(std::string(texts::keyUnprotected),
                              "Không bảo vệ được khoá luồng, cấu hình chưa được lưu");
        case SaveResult::notWritten:
            return saveFailed(reason, std::string(texts::saveFailed) + reason);
    }
}

void App::saveFailed(std::string reason, const std::string& logText) {
    if (saveError.empty()) logSaveFailure(logText);
    saveError = reason.empty() ? std::string(texts::unknownReason) : std::move(reason);
}

}  // namespace castrel
