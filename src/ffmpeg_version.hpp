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

namespace texts {
inline constexpr const char* ffmpegTooOld = "ffmpeg quá cũ, cần bản 4.0 trở lên";
}  // namespace texts

}  // namespace castrel
