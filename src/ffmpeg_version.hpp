// Which ffmpeg we run: read from the output of `ffmpeg -version`.
#pragma once

#include <string>
#include <string_view>

namespace castrel {

// The oldest release series the relay works with: 3.x lacks options of the
// relay's command line and fails with an unclear error.
inline constexpr int oldestFFmpegMajor = 4;

struct FFmpegVersion {
    // "4.1", "5.1.6", or for a build without a release number
    // "git (libavformat 60)"; empty when unknown.
    std::string text;
    // The release series (4 for 4.x); for a git build the one its libavformat
    // belongs to; -1 when unknown.
    int major = -1;
    bool operator==(const FFmpegVersion&) const = default;
};

FFmpegVersion parseFFmpegVersion(std::string_view versionOutput);

// Known and older than the oldest supported series.
inline bool ffmpegTooOld(const FFmpegVersion& v) { return v.major >= 0 && v.major < oldestFFmpegMajor; }

// Why an ffmpeg that was started for `-version` cannot be used: it ended by
// itself before it printed its version line, as one does whose loader fails
// (a DLL missing: exit status 0xc0000135). Then its exit status and last
// line of stderr, or "không in gì" for one that printed nothing and exited
// 0; empty when it can be used. One that the caller ended (at the time limit,
// or for printing too much) is judged by what it printed, as usual.
std::string ffmpegRunFailure(std::string_view versionOutput, std::string_view exitText,
                             std::string_view lastErrLine, bool endedByCaller);

namespace texts {
inline constexpr const char* ffmpegTooOld = "ffmpeg quá cũ, cần bản 4.0 trở lên";
}  // namespace texts

}  // namespace castrel
