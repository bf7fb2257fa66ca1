// The ffmpeg every child runs: found, and identified by what it prints, at
// start-up.
#pragma once

#include <chrono>
#include <string>

#include "relay/ffmpeg_version.hpp"

namespace castrel {

// The ffmpeg to run: the configured one if it resolves, else one beside our
// executable, else one on PATH; empty when none was found.
std::string findFFmpeg(const std::string& configured);

// The name of ffmpeg's executable beside ours on this platform.
std::string ffmpegBesideName();

class Token;

struct FFmpegIdentity {
    bool runs = false;  // it could be started at all
    FFmpegVersion version;
    FFmpegTls tls;
    // Started but unusable (see ffmpegRunFailure); empty when usable.
    std::string failure;
};

// The ffmpeg found and identified. Written at start-up before any task runs
// (tests set it before they start any), then only read: no lock.
struct FFmpeg {
    std::string path;  // empty when none was found, or it could not be started
    FFmpegVersion version;
    FFmpegTls tls;
    // Started but could not run (its loader failed, a DLL missing): nothing
    // is started with it. Empty when it runs.
    std::string failure;
    // With no path: what to do (ffmpegMissingAdvice), looked for once.
    std::string missing;

    // Why no child can be started with it (none, too old, cannot run), as a
    // destination shows it; empty when it can be used.
    std::string refusal() const;
};

// What is known beside the program when no ffmpeg was found, for the advice.
struct FFmpegAbsence {
    // Where ffmpeg would be beside the program; empty when the program's
    // own path is unknown.
    std::string besidePath;
    // The program's folder is a release's that came with ffmpeg (its
    // licences say so): the ffmpeg was there and has gone.
    bool shipped = false;
    bool windows = false;
};
FFmpegAbsence lookForMissingFFmpeg();
// What to do when no ffmpeg was found, for the page and the log: on Windows
// no PATH is named, a release's ffmpeg.exe that has gone is told as such
// (antivirus), and a path too long for Windows is told instead of "not found".
std::string ffmpegMissingAdvice(const FFmpegAbsence& absence);

// What the page, the state and the log say of an ffmpeg that starts but
// cannot run, and the shorter form a destination shows.
std::string ffmpegUnusableAdvice();
std::string ffmpegUnusableShort();

// Runs `ff -version` as a child bound to token, ended after limit, and reads
// what it prints.
FFmpegIdentity identifyFFmpeg(const std::string& ff, const Token& token,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace castrel
