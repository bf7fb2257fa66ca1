// The ffmpeg to run: found, and identified by what it prints, at start-up.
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

// What the page, the state and the log say of an ffmpeg that starts but
// cannot run, and the shorter form a destination shows.
std::string ffmpegUnusableAdvice();
std::string ffmpegUnusableShort();

// Runs `ff -version` as a child bound to token, ended after limit, and reads
// what it prints.
FFmpegIdentity identifyFFmpeg(const std::string& ff, const Token& token,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace castrel
