// The two tasks of a relay attempt beside the child, and the reading of the
// relay child's progress output, which needs no process at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "token.hpp"

namespace castrel {

namespace platform {
class Process;
}
struct Dest;
struct sub;
class Hub;

// Cuts a byte stream into lines. An LF ends a line and a CR just before it is
// dropped; a last line without an LF counts at the end of the stream. A line
// longer than maxLine bytes before its LF ends the stream for good.
class LineSplitter {
public:
    static constexpr std::size_t maxLine = 65535;

    // Calls onLine for every line completed by data. False once a line was too
    // long: nothing more is delivered, then or later.
    template <class F>
    bool feed(std::string_view data, F&& onLine) {
        while (!overlong_ && !data.empty()) {
            std::size_t lf = data.find('\n');
            std::string_view piece = data.substr(0, lf);
            if (part_.size() + piece.size() > maxLine) {
                overlong_ = true;
                part_.clear();
                break;
            }
            if (lf == std::string_view::npos) {
                part_.append(piece);
                break;
            }
            std::string_view line = piece;
            if (!part_.empty()) {
                part_.append(piece);
                line = part_;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            onLine(line);
            part_.clear();
            data.remove_prefix(lf + 1);
        }
        return !overlong_;
    }

    // The end of the stream: delivers a last line that had no LF.
    template <class F>
    void finish(F&& onLine) {
        if (overlong_ || part_.empty()) return;
        std::string_view line = part_;
        if (line.back() == '\r') line.remove_suffix(1);
        onLine(line);
        part_.clear();
    }

private:
    std::string part_;
    bool overlong_ = false;
};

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
    double kbps = 0;
    bool operator==(const ProgressUpdate&) const = default;
};

// Keeps the last total and rate from line to line and block to block.
class ProgressParser {
public:
    std::optional<ProgressUpdate> line(std::string_view l);

private:
    std::int64_t total_ = 0;
    double rate_ = 0;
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

// The progress reader: copies the child's progress reports into the
// destination until its stdout ends, while the guard stays open.
void readProgress(platform::Process& proc, Dest& d, const AttemptGuard& guard);

// The chunk writer: feeds the subscriber's chunks to the child's stdin until
// a write fails, the token fires, or `missedTicks` ticks found the hub not
// live since the last chunk written. Closes stdin on every way out. True
// when it ended because the input went away.
bool writeChunks(platform::Process& proc, sub& s, Hub& hub, const Token& token,
                 std::chrono::milliseconds tick, int missedTicks);

}  // namespace castrel
