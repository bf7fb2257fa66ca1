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

// How an ffmpeg build does rtmps://: the TLS library of its configuration,
// and whether that checks a certificate against the system's trust store
// (ffmpeg gives it no other when -tls_verify is on).
enum class TlsCheck {
    unknown,   // no configuration line, or a library that does on some releases only
    verifies,  // gnutls (system store), schannel (Windows), securetransport (macOS)
    cannot,    // no TLS at all, or a library ffmpeg gives no system store
};
struct FFmpegTls {
    std::string library;  // "gnutls", "openssl", "schannel" …; "" for none or unknown
    TlsCheck check = TlsCheck::unknown;
    bool operator==(const FFmpegTls&) const = default;
};

// Read from the "configuration:" line of `ffmpeg -version`. On Windows,
// schannel comes with every build that does not switch it (or all automatic
// detection) off, and no other library is named.
FFmpegTls parseFFmpegTls(std::string_view versionOutput, bool windows);

// Why this ffmpeg cannot relay to an rtmps:// service safely, for the
// destination's card; empty when it can be tried.
std::string rtmpsRefusal(const FFmpegTls& tls);
// Why an ffmpeg that was started for `-version` cannot be used: it ended by
// itself before it printed its version line, as one does whose loader fails
// (a DLL missing: exit status 0xc0000135). Then its exit status and last
// line of stderr, or "không in gì" for one that printed nothing and exited
// 0; empty when it can be used. One that the caller ended (at the time limit,
// or for printing too much) is judged by what it printed, as usual.
std::string ffmpegRunFailure(std::string_view versionOutput, std::string_view exitText, std::string_view lastErrLine,
                             bool endedByCaller);

}  // namespace castrel
