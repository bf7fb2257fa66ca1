// ffmpeg's failure texts, explained to the streamer in a short Vietnamese
// cause and what to do about it.
#pragma once

#include <string>
#include <string_view>

namespace castrel {

// tailText: the last lines of a relay child's stderr, one per line, the last
// being the destination's raw message. Empty when the failure is not one we
// know: the page then shows the raw text alone.
std::string explainFailure(std::string_view tailText);

struct FFmpegTls;
// The same, knowing which TLS the ffmpeg does rtmps:// with: a refused
// certificate from a library that may not read the system's trust store
// says so, since the streamer can only change the ffmpeg then.
std::string explainFailure(std::string_view tailText, const FFmpegTls& tls);

}  // namespace castrel
