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

}  // namespace castrel
