#include "startup.hpp"

#include "platform/platform.hpp"

namespace castrel {

std::string ffmpegBesideName() {
#ifdef _WIN32
    return "ffmpeg.exe";
#else
    return "ffmpeg";
#endif
}

std::string findFFmpeg(const std::string& configured) {
    if (!configured.empty()) {
        if (auto found = platform::lookPath(configured); !found.empty()) return found;
    }
    if (auto exe = platform::executablePath(); !exe.empty()) {
        auto beside = platform::joinPath(platform::dirName(exe), ffmpegBesideName());
        if (platform::exists(beside)) return beside;
    }
    return platform::lookPath("ffmpeg");
}

}  // namespace castrel
