// Pieces of start-up that stand on their own.
#pragma once

#include <string>

namespace castrel {

// The ffmpeg to run: the configured one if it resolves, else one beside our
// executable, else one on PATH; empty when none was found.
std::string findFFmpeg(const std::string& configured);

// The name of ffmpeg's executable beside ours on this platform.
std::string ffmpegBesideName();

}  // namespace castrel
