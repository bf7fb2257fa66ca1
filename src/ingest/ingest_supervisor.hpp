// The ingest supervisor: keeps one ffmpeg RTMP listener running for OBS and
// pushes its MPEG-TS output into the hub, whole packets only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ingest_port.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "support/log.hpp"
#include "support/thread_safety.hpp"

namespace castrel {

using namespace std::chrono_literals;

class Hub;
class Token;

struct IngestTimings {
    std::chrono::milliseconds ingestNoFFmpeg = 2s;
    std::chrono::milliseconds ingestStartFailed = 2s;
    std::chrono::milliseconds ingestEnded = 700ms;
};

// A child that carried a stream ended with this tail because the publisher
// stopped: its last line is ffmpeg's word for an input that closed.
bool publisherStopped(std::string_view tailText);

// The 20 arguments of the ingest child.
std::vector<std::string> ingestArgs(std::int64_t port, const std::string& key);

// A line of the ingest child's stderr that says it cannot read the video OBS
// sends (HEVC over enhanced RTMP into an ffmpeg before 6.1): its FLV reader
// names a codec it does not know, or its probe finds no video parameters.
bool unreadableVideo(std::string_view line);

// Whether the ingest child said lately that it cannot read the video: told
// at once from its stderr, not after the probe and the restarts that follow.
class UnreadableInput {
public:
    using Clock = std::chrono::steady_clock;
    // A child that keeps failing says it again within this.
    static constexpr auto holds = std::chrono::seconds(15);
    void said(Clock::time_point at) EXCLUDES(mu_);
    void videoRead() EXCLUDES(mu_);  // a stream with a picture came through
    bool now(Clock::time_point at) EXCLUDES(mu_);

private:
    Mutex mu_;  // a leaf: taken by the stderr copier, the pump and the state
    std::optional<Clock::time_point> at_ GUARDED_BY(mu_);
};

// Holds references only: what it is given outlives it, and is not written
// while run() runs (the hub and the port lock themselves).
class IngestSupervisor {
public:
    IngestSupervisor(const FFmpeg& ffmpeg, Hub& hub, IngestPort& port, const IngestTimings& timing, const LogSink& log)
        : ffmpeg_(ffmpeg), hub_(hub), port_(port), timing_(timing), log_(log) {}

    // Listens on inPort for inKey until token fires, one child after another.
    void run(const Token& token, std::int64_t inPort, const std::string& inKey);

    UnreadableInput unreadable;

private:
    const FFmpeg& ffmpeg_;
    Hub& hub_;
    IngestPort& port_;
    const IngestTimings& timing_;
    const LogSink& log_;
};

}  // namespace castrel
