#include "ingest/ingest_supervisor.hpp"

#include <cstdio>
#include <initializer_list>
#include <thread>
#include <vector>

#include "media/hub.hpp"
#include "media/ts.hpp"
#include "relay/dest.hpp"
#include "support/child.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/token.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace {

// What a pipe holds: one read takes all the child has written since the last.
constexpr std::size_t ingestReadSize = 64 * 1024;

std::string ingestURL(std::int64_t port, const std::string& key) {
    char head[64];
    std::snprintf(head, sizeof head, "rtmp://127.0.0.1:%lld/live/", static_cast<long long>(port));
    return head + key;  // the key goes in as it is, unescaped
}

// After a read that found the pipe less than half full, the next one waits
// this long: the child writes every packet on its own, and reading each
// one as it comes would cost a wake-up (and a chunk) per packet.
constexpr auto ingestReadPause = std::chrono::milliseconds(40);

// OBS's AV1 (enhanced RTMP) reaches the hub in a stream the relay cannot
// carry: the destinations get the sound alone. Told once per child.
class Av1Watch {
public:
    void look(Hub& hub, const LogSink& log) {
        const auto now = std::chrono::steady_clock::now();
        if (told_ || now < next_) return;
        next_ = now + std::chrono::seconds(1);
        if (hub.streamInfo().videoCodec != "av1") return;
        told_ = true;
        log(texts::av1FromOBSLog());
    }

private:
    bool told_ = false;
    std::chrono::steady_clock::time_point next_{};
};

// Reads the child's stdout to its end; a read error counts as the end. Data
// that comes with the end of the stream is still pushed: the read returns it
// first and reports the end on the next call.
// True when any stream came through.
bool pumpOutput(platform::Process& proc, Hub& hub, const LogSink& log, UnreadableInput& unreadable) {
    std::vector<std::uint8_t> buf(ingestReadSize);
    TsAligner aligner;
    Av1Watch av1;
    bool carried = false, video = false;
    for (long n; (n = proc.readOut(buf.data(), buf.size())) > 0;) {
        if (Chunk c = aligner.feed(Bytes(buf.data(), static_cast<std::size_t>(n)))) {
            hub.push(c);
            carried = true;
            av1.look(hub, log);
            if (!video && hub.video() >= 0) {
                video = true;
                unreadable.videoRead();
            }
        }
        if (static_cast<std::size_t>(n) < ingestReadSize / 2) std::this_thread::sleep_for(ingestReadPause);
    }
    return carried;
}

}  // namespace

bool unreadableVideo(std::string_view line) {
    // ffmpeg's flv reader: "Video codec (c) is not implemented"; its probe:
    // "Could not find codec parameters for stream 0 (Video: none …): unknown codec".
    if (line.find("Video codec (") != std::string_view::npos && line.find("not implemented") != std::string_view::npos)
        return true;
    return line.find("Could not find codec parameters") != std::string_view::npos &&
           line.find("Video: none") != std::string_view::npos;
}

void UnreadableInput::said(Clock::time_point at) {
    LockGuard lk(mu_);
    at_ = at;
}

void UnreadableInput::videoRead() {
    LockGuard lk(mu_);
    at_.reset();
}

bool UnreadableInput::now(Clock::time_point at) {
    LockGuard lk(mu_);
    return at_ && at - *at_ < holds;
}

namespace {

bool holdsAny(std::string_view text, std::initializer_list<std::string_view> marks) {
    for (std::string_view mark : marks)
        if (text.find(mark) != std::string_view::npos) return true;
    return false;
}

}  // namespace

BindFailure bindFailure(std::string_view tailText) {
    if (holdsAny(tailText, {"Address already in use", "-10048"})) return BindFailure::inUse;
    if (holdsAny(tailText, {"-10013", "Permission denied"})) return BindFailure::refused;
    return BindFailure::none;
}

bool publisherStopped(std::string_view tailText) {
    // The tail's lines are joined by " | ": its last says how the input ended.
    // Warnings before it (the child logs them) say nothing of that.
    const std::size_t bar = tailText.rfind(" | ");
    const std::string_view last = bar == std::string_view::npos ? tailText : tailText.substr(bar + 3);
    return holdsAny(last, {"Input/output error", "I/O error", "End of file"});
}

std::vector<std::string> ingestArgs(std::int64_t port, const std::string& key) {
    return {
        "-hide_banner",
        // Warnings too: an FLV video codec it cannot read is told only so.
        "-loglevel",
        "warning",
        // ffmpeg's default probe waits up to 5 s for streams the FLV might
        // still bring; the publisher's metadata says which it sends, and
        // the sequence headers come first, so half a second finds them. The byte
        // bound stays above half a second of any usual rate.
        "-analyzeduration",
        "500000",
        "-probesize",
        "1000000",
        "-listen",
        "1",
        "-i",
        ingestURL(port, key),
        "-c",
        "copy",
        "-f",
        "mpegts",
        "-mpegts_flags",
        "+resend_headers",
        "-flush_packets",
        "1",
        "pipe:1",
    };
}

// The three waits are plain sleeps: cancellation is looked at once per pass,
// and a running child is killed by the token itself. The same failure again
// and again (a child that ends at once) is logged once, with its count when
// the streak ends: at a child that carried a stream, or at the end.
void IngestSupervisor::run(const Token& token, std::int64_t inPort, const std::string& inKey) {
    LogStreak streak;
    for (;;) {
        if (token.fired()) return logAll(log_, streak.ended());
        // An ffmpeg too old or unable to run would only fail, again and again.
        if (!ffmpeg_.refusal().empty()) {
            std::this_thread::sleep_for(timing_.ingestNoFFmpeg);
            continue;
        }
        ChildRun run = launchChild(ffmpeg_.path, ingestArgs(inPort, inKey), false, token, [this](std::string_view l) {
            if (unreadableVideo(l)) unreadable.said(std::chrono::steady_clock::now());
        });
        if (!run.proc) {
            // A start refused because shutdown began is no failure to report.
            if (!token.fired()) logAll(log_, streak.failed("listen: " + maskSecret(run.err, inKey)));
            std::this_thread::sleep_for(timing_.ingestStartFailed);
            continue;
        }
        hub_.reset();
        port_.launched(std::chrono::steady_clock::now());
        bool carried = false;
        {
            hub_.setUp(true);
            // Down again however the pump ends, a throw included.
            OnExit down([&] { hub_.setUp(false); });
            carried = pumpOutput(*run.proc, hub_, log_, unreadable);
            run.proc->wait();  // its status tells nothing the tail does not
        }
        if (carried) logAll(log_, streak.ended());
        // ffmpeg names the input URL, key included, in its messages.
        std::string why = run.errTail->joined();
        const BindFailure bind = bindFailure(why);
        // One line for a whole streak of children that could not bind.
        if (port_.ended(bind) && !token.fired())
            log_(bind == BindFailure::refused ? texts::obsPortRefused(inPort) : texts::obsPortTaken(inPort));
        if (token.fired() || bind != BindFailure::none || why.empty()) {
            // told above, or nothing to tell
        } else if (carried && publisherStopped(why)) {
            // OBS ended its stream: ffmpeg words it as a read error, but it is no failure.
            log_("listen ended: " + std::string(texts::obsStoppedLog));
        } else {
            logAll(log_, streak.failed("listen ended: " + maskSecret(why, inKey)));
        }
        std::this_thread::sleep_for(timing_.ingestEnded);
    }
}

}  // namespace castrel
