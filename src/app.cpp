#include "app.hpp"

#include "log.hpp"

namespace castrel {

void App::save() {
    if (fileUnreadable) {
        auto moved = moveFileAside(path);
        if (moved.empty()) return;
        logLine("Không đọc được file cấu hình, đã giữ lại bản cũ: " + moved);
        fileUnreadable = false;
    }
    const SaveResult result = saveConfig(path, cfg);
    if (result == SaveResult::keyUnprotected) {
        if (!keyUnprotected) logLine("Không bảo vệ được khoá luồng, cấu hình chưa được lưu");
        keyUnprotected = true;
    } else if (result == SaveResult::written) {
        keyUnprotected = false;
    }
}

}  // namespace castrel
