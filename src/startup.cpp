#include "startup.hpp"

#include <thread>

#include "child.hpp"
#include "platform/platform.hpp"
#include "token.hpp"

namespace castrel {

std::string ffmpegBesideName() { return platform::executableFileName("ffmpeg"); }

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

FFmpegIdentity identifyFFmpeg(const std::string& ff, const Token& token, std::chrono::milliseconds limit) {
    const Token bounded = token.derive();
    ChildRun run = launchChild(ff, {"-version"}, false, bounded);
    if (!run.proc) return {};
    std::thread timer([bounded, limit] {
        sleep(bounded, limit);
        bounded.cancel();
    });
    // The whole output is a few kilobytes; more is not an ffmpeg's.
    constexpr std::size_t most = 64 * 1024;
    std::string out;
    char buf[4096];
    for (long n; out.size() < most && (n = run.proc->readOut(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    bounded.cancel();  // ends one that printed too much, and the timer
    run.proc->wait();
    timer.join();
    return {true, parseFFmpegVersion(out), parseFFmpegTls(out, platform::isWindows())};
}

}  // namespace castrel
