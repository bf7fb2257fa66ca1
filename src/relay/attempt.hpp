// One relay attempt: a relay child fed from a hub subscriber, its two tasks
// (the chunk writer and the progress reader), and the reading of the child's
// progress output, which needs no process at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/token.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace platform {
class Process;
}
struct Dest;
struct FFmpeg;
struct Subscriber;
class Hub;
class TaskGroup;

using namespace std::chrono_literals;

// The waits of the destination workers and their attempts, shortened by tests.
struct RelayTimings {
    // the worker
    std::chrono::milliseconds noFFmpeg = 2s;
    std::chrono::milliseconds noInput = 500ms;
    std::chrono::milliseconds backoffFirst = 3s;
    std::chrono::milliseconds backoffDoubleBelow = 30s;
    std::chrono::milliseconds longAttempt = 20s;
    std::chrono::milliseconds keyLostRecheck = 2s;
    // the attempt
    std::chrono::milliseconds tick = 1s;
    int missedTicks = 3;
    // No new bytes reported for this long while the input is live: stalled.
    std::chrono::milliseconds stallLimit = 20s;
    // The chunk writer wakes at most once per window, and writes what came in
    // it: a window of a 6 Mbit/s stream still fits a pipe's 64 KiB.
    std::chrono::milliseconds writeWindow = 80ms;
};

// What the attempts and the workers use of the program. References only:
// what they name outlives every worker, and is not written while one runs
// (the hub and the task group lock themselves).
struct RelayContext {
    const FFmpeg& ffmpeg;
    Hub& hub;
    TaskGroup& tasks;
    const RelayTimings& timing;
    const LogSink& log;
};

// Result of one relay attempt: input gone, or a failure with its text.
struct AttemptResult {
    bool inputGone = false;
    std::string err;
    std::string why;  // err explained for the page; empty when not known
    // Ended to start again at once: its child's output lacked a stream.
    bool restart = false;
};

// The streams (track bits) a relay child's probe did not find, and the line
// that says so, from its stderr: "Could not find codec parameters for stream
// 1 (Audio: aac …)".
struct Lacked {
    int tracks = 0;
    std::string line;
};
Lacked lackedStreams(std::string_view stderrText);

// The 27 arguments of a relay child, 29 when the audio is AAC in ADTS form
// (audioType: the PMT's stream type, -1 unknown), and 2 more for an rtmps://
// target (Dest::target() gives the scheme in lower case).
std::vector<std::string> relayArgs(const std::string& target, int audioType);

// The relay child's -max_interleave_delta, in µs. The ingest's TS muxer
// holds audio up to half its mux delay (0.7 s by default) and one frame: a
// PES of 17 silent AAC frames came 0.36 s after later video. Twice that.
inline constexpr std::int64_t relayInterleaveUs = 700000;

// One attempt at d: its child started, fed and watched until it ends, the
// input goes away, it stalls, or worker fires. d's card follows it.
AttemptResult runAttempt(const RelayContext& relay, const Token& worker, const std::shared_ptr<Dest>& d);

// The service's own words in a relay child's stderr: what follows the last
// "Server error:" (ffmpeg's line for an _error or onStatus error, its
// description) to the end of that line (or the tail's " | " between lines),
// trimmed; empty when none.
std::string serviceError(std::string_view stderrText);

// "total_size": a decimal signed 64-bit integer taken as it stands; 0 otherwise.
std::int64_t parseTotalSize(std::string_view v);
// "bitrate": trimmed, an optional "kbits/s" suffix removed, a finite decimal
// number; 0 otherwise (N/A, nan, inf, a space before the unit …).
double parseBitrate(std::string_view v);

// What one "progress" line reports: bytes written, and with them whether the
// relay is live and at what rate.
struct ProgressUpdate {
    std::int64_t bytes = 0;
    bool live = false;
    double kbps = 0;  // ffmpeg's own figure: the stream's rate, not the link's
    // Media time written out since the child started, in µs; -1 unknown.
    std::int64_t sentUs = -1;
    bool operator==(const ProgressUpdate&) const = default;
};

// Keeps the last total, rate and media time from line to line and block to
// block. The media time is "out_time_us", or "out_time_ms" (also in µs,
// the only one ffmpeg 4.1 writes).
class ProgressParser {
public:
    std::optional<ProgressUpdate> line(std::string_view l);

private:
    std::int64_t total_ = 0;
    double rate_ = 0;
    std::int64_t sentUs_ = -1;
};

// What really leaves: the growth of the child's byte count over the wall
// clock within the last `window`, in kbit/s. A child writes as fast as its
// connection takes the bytes, so this is the link's rate, where ffmpeg's own
// figure is the stream's (media bytes over media time) however late they go.
class SentRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto window = std::chrono::seconds(4);
    explicit SentRate(Clock::time_point start) { add(start, 0); }
    // A report of the byte count at `now`; returns the rate since the oldest
    // report within the window (0 until some time has passed).
    double add(Clock::time_point now, std::int64_t bytes);

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t bytes = 0;
    };
    // ffmpeg reports twice a second: enough for the window and a spare.
    static constexpr std::size_t kept = 16;
    Sample ring_[kept]{};
    std::size_t next_ = 0, count_ = 0;
};

// Whether the tasks of one relay attempt may still write their destination:
// not once its worker's token has fired (stop), nor once the attempt is over
// and its worker has moved on. Both calls want the destination's mu held.
class AttemptGuard {
public:
    explicit AttemptGuard(Token token) : token_(std::move(token)) {}
    bool open() const { return !over_ && !token_.fired(); }
    void close() { over_ = true; }

private:
    Token token_;
    bool over_ = false;
};

// What the attempt learns from its progress reader: the bytes last reported,
// and the end of the child's stdout (which comes when the child ends).
struct ReaderSignals {
    std::atomic<std::int64_t> bytes{0};
    Token ended;  // fired by the reader as it returns
};

// The progress reader: copies the child's progress reports into the
// destination until its stdout ends, while the guard stays open. Going live
// after failures is logged through log, when given.
void readProgress(platform::Process& proc, Dest& d, const AttemptGuard& guard, ReaderSignals* signals = nullptr,
                  std::function<void(std::string_view)> log = {});

// What the relay child's socket may hold unsent or unacknowledged (asked
// for through ffmpeg's tcp option send_buffer_size): left alone, the system
// grows it to megabytes, seconds of a slow link's worth that no drop policy
// can reach. It must still hold a distant link's bytes in flight: 8 Mbit/s
// over a 300 ms round trip is 300 kB.
inline constexpr std::int64_t relaySendQueue = 307200;

// The stall check of a relay attempt: a child that has reported no new bytes
// for `limit` of counted time is stuck (stopped, or blocked writing to a
// connection that no longer moves). Time counts while the input is live, and
// after the writer has closed the child's input (the child should then
// finish); it counts from the attempt's start, so a service slow to answer
// its handshake is given the same limit.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    StallWatch(std::chrono::milliseconds limit, Clock::time_point start) : limit_(limit), since_(start) {}
    // Called on every tick with the bytes reported so far; true once stalled.
    bool stalled(std::int64_t bytes, bool counting, Clock::time_point now) {
        if (bytes != bytes_ || !counting) {
            bytes_ = bytes;
            since_ = now;
        }
        return now - since_ >= limit_;
    }

private:
    std::chrono::milliseconds limit_;
    Clock::time_point since_;
    std::int64_t bytes_ = 0;
};

// The chunk writer: feeds the subscriber's chunks to the child's stdin until
// a write fails, the token fires, or `missedTicks` ticks found the hub not
// live since the last chunk written. Closes stdin on every way out. True
// when it ended because the input went away. Every chunk queued when it
// wakes goes out in one gathered write; after a write it lets `window` pass
// from that wake-up before it takes more, so that a stream of small chunks
// costs a wake-up per window, not one per chunk.
bool writeChunks(platform::Process& proc, Subscriber& s, Hub& hub, const Token& token, std::chrono::milliseconds tick,
                 int missedTicks, std::chrono::milliseconds window = {});

}  // namespace castrel
