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
    saveConfig(path, cfg);
}

}  // namespace castrel
