#include "relay/ffmpeg_probe.hpp"

#include <atomic>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "support/child.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"
#include "support/token.hpp"
#include "support/texts.hpp"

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

std::string FFmpeg::refusal() const {
    if (path.empty()) return std::string(texts::noFFmpeg);
    if (!failure.empty()) return ffmpegUnusableShort();
    if (ffmpegTooOld(version)) return texts::ffmpegTooOld;
    return {};
}

std::string ffmpegUnusableShort() { return texts::ffmpegCannotRun(ffmpegBesideName()); }

std::string ffmpegUnusableAdvice() { return ffmpegUnusableShort() + std::string(texts::ffmpegCannotRunAdvice); }

namespace {

// In UTF-16 units, as Windows counts a path.
std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8SequenceAt(s, i, &cp);
        units += n != 0 && cp > 0xFFFF ? 2 : 1;
        i += n != 0 ? n : 1;
    }
    return units;
}

// The longest path a Windows program opens without long-path support,
// MAX_PATH less its terminating zero.
constexpr std::size_t windowsPathLimit = 259;

}  // namespace

FFmpegAbsence lookForMissingFFmpeg() {
    FFmpegAbsence absence;
    absence.windows = platform::isWindows();
    if (auto exe = platform::executablePath(); !exe.empty()) {
        const std::string folder = platform::dirName(exe);
        absence.besidePath = platform::joinPath(folder, ffmpegBesideName());
        absence.shipped = platform::exists(platform::joinPath(platform::joinPath(folder, "licences"), "ffmpeg"));
    }
    return absence;
}

std::string ffmpegMissingAdvice(const FFmpegAbsence& absence) {
    if (!absence.windows) return std::string(texts::noFFmpegAdvice);
    if (const std::size_t length = utf16Length(absence.besidePath); length > windowsPathLimit)
        return texts::ffmpegPathTooLong(length);
    if (absence.shipped) return std::string(texts::ffmpegGoneFromRelease);
    return std::string(texts::noFFmpegWindows);
}

FFmpegIdentity identifyFFmpeg(const std::string& ff, const Token& token, std::chrono::milliseconds limit) {
    const Token bounded = token.derive();
    ChildRun run = launchChild(ff, {"-version"}, false, bounded);
    if (!run.proc) return {};
    // Set before this side ends the child: an ending of its own is judged.
    auto endedByUs = std::make_shared<std::atomic<bool>>(false);
    // Not a task: it ends before this returns, joined below on every way out.
    std::thread timer([bounded, limit, endedByUs] {
        try {
            if (bounded.waitUntil(std::chrono::steady_clock::now() + limit)) return;
            endedByUs->store(true);
            bounded.cancel();
        } catch (...) {
            logLine("ffmpeg version timer: " + currentExceptionText());
        }
    });
    OnExit joined([&] {
        bounded.cancel();
        if (timer.joinable()) timer.join();
    });
    // The whole output is a few kilobytes; more is not an ffmpeg's.
    constexpr std::size_t most = 64 * 1024;
    std::string out;
    char buf[4096];
    for (long n; out.size() < most && (n = run.proc->readOut(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    if (out.size() >= most) endedByUs->store(true);
    // Ends one that printed too much; a child that has ended stays as it
    // ended (its status is already there for wait).
    if (endedByUs->load()) bounded.cancel();
    const std::string status = run.proc->wait();
    bounded.cancel();  // and the timer
    timer.join();      // before endedByUs is read: it may have just set it
    return {true, parseFFmpegVersion(out), parseFFmpegTls(out, platform::isWindows()),
            ffmpegRunFailure(out, status, run.errTail->last(), endedByUs->load())};
}

}  // namespace castrel
