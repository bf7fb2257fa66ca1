// One relay attempt: a relay child fed from a hub subscriber, its progress
// read back into the destination.
#include "relay.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <thread>

#include "app.hpp"
#include "child.hpp"
#include "explain.hpp"

namespace castrel {

namespace {

constexpr std::string_view rateUnit = "kbits/s";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return v;
}

// from_chars takes no leading "+"; a signed value may carry one.
std::string_view dropPlus(std::string_view v) {
    if (v.size() > 1 && v[0] == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
    return v;
}

}  // namespace

std::int64_t parseTotalSize(std::string_view v) {
    v = dropPlus(v);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return 0;
    return n;
}

double parseBitrate(std::string_view v) {
    v = trim(v);
    if (v.ends_with(rateUnit)) v.remove_suffix(rateUnit.size());
    v = dropPlus(v);
    double r = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return 0;
    // The state response is JSON, which has no NaN or infinity.
    if (!std::isfinite(r)) return 0;
    return r;
}

std::optional<ProgressUpdate> ProgressParser::line(std::string_view l) {
    std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
    if (key == "total_size") {
        total_ = parseTotalSize(value);
    } else if (key == "bitrate") {
        rate_ = parseBitrate(value);
    } else if (key == "progress") {
        return ProgressUpdate{total_, total_ > 0, rate_};
    }
    return std::nullopt;
}

std::vector<std::string> relayArgs(const std::string& target) {
    return {"-hide_banner", "-loglevel",  "warning", "-fflags", "+genpts", "-analyzeduration",
            "1500000",      "-probesize", "1000000", "-f",      "mpegts",  "-i",
            "pipe:0",       "-c",         "copy",    "-f",      "flv",     "-flvflags",
            "no_duration_filesize",       "-progress", "pipe:1", "-nostats", target};
}

void readProgress(platform::Process& proc, Dest& d, const AttemptGuard& guard) {
    LineSplitter lines;
    ProgressParser parser;
    auto apply = [&](std::string_view line) {
        auto up = parser.line(line);
        if (!up) return;
        std::lock_guard lock(d.mu);
        if (!guard.open()) return;
        d.bytes = up->bytes;
        if (up->live) {
            d.state = words::live;
            d.msg.clear();
            d.kbps = up->kbps;
        }
    };
    std::string buf(16 * 1024, '\0');
    for (;;) {
        long n = proc.readOut(buf.data(), buf.size());
        if (n < 0) return;
        if (n == 0) {
            lines.finish(apply);
            return;
        }
        if (!lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), apply)) return;
    }
}

// A relay child that joins mid-stream must begin at a random-access picture:
// its input probe is short, and without a key frame (and the parameter sets
// that come with it) inside it the child cannot write its header and fails.
// Until the first one, only the latest PAT and PMT packets are kept; then
// they go out first, followed by the rest of the stream from that picture.
// A stream that never marks one is passed on as it is after giveUp.
class KeyFrameStart {
public:
    static constexpr std::chrono::seconds giveUp{10};
    explicit KeyFrameStart(Hub& hub) : hub_(hub) {}

    // Writes what the child should get of this chunk; false when a write failed.
    bool write(platform::Process& proc, const Chunk& c) {
        if (started_) return proc.writeIn(c->data(), c->size());
        const auto now = std::chrono::steady_clock::now();
        if (!waitingSince_) waitingSince_ = now;
        const std::int64_t video = hub_.video();
        if (video < 0 || now - *waitingSince_ >= giveUp) {  // nothing to wait for
            started_ = true;
            return proc.writeIn(c->data(), c->size());
        }
        const std::int64_t pmt = hub_.pmt();
        for (std::size_t off = 0; off + tsPacketSize <= c->size(); off += tsPacketSize) {
            const Bytes pkt(c->data() + off, tsPacketSize);
            const std::int64_t pid = tsPID(pkt);
            if (pid == 0) {
                pat_ = {c, off};
            } else if (pid == pmt) {
                pmt_ = {c, off};
            } else if (pid == video && tsKeyStart(pkt)) {
                started_ = true;
                return writePacket(proc, pat_) && writePacket(proc, pmt_) &&
                       proc.writeIn(c->data() + off, c->size() - off);
            }
        }
        return true;
    }

private:
    struct Packet {
        Chunk chunk;  // keeps the packet's buffer alive, no copy
        std::size_t off = 0;
    };
    static bool writePacket(platform::Process& proc, const Packet& p) {
        return !p.chunk || proc.writeIn(p.chunk->data() + p.off, tsPacketSize);
    }
    Hub& hub_;
    bool started_ = false;
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    Packet pat_, pmt_;
};

bool writeChunks(platform::Process& proc, sub& s, Hub& hub, const Token& token,
                 std::chrono::milliseconds tick, int missedTicks) {
    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + tick;
    int missed = 0;
    bool inputGone = false;
    KeyFrameStart start(hub);
    for (;;) {
        Chunk c;
        auto got = s.take(c, nextTick, token);
        if (got == ChunkQueue::Pop::cancelled) break;
        if (got == ChunkQueue::Pop::timeout) {
            // A late tick is not made up for, as with any ticker.
            nextTick += tick;
            if (auto now = clock::now(); nextTick <= now) nextTick = now + tick;
            if (!hub.Live() && ++missed >= missedTicks) {
                inputGone = true;
                break;
            }
            continue;
        }
        if (!start.write(proc, c)) break;
        missed = 0;
    }
    proc.closeIn();
    return inputGone;
}

namespace {

void dropSub(Hub& hub, Dest& d, const std::shared_ptr<sub>& s) {
    hub.Unsub(s);
    std::lock_guard lock(d.mu);
    // A successor's attempt may already have put its own subscriber there.
    if (d.sub == s) d.sub.reset();
}

}  // namespace

AttemptResult App::once(const Token& token, const std::shared_ptr<Dest>& d) {
    d->setIf(token, words::connecting, texts::connecting);
    ChildRun child = launchChild(ff, relayArgs(d->target()), true, token);
    if (!child.proc) return {false, child.err};

    // The progress reader may outlive the attempt: what it finds after that
    // belongs to no one.
    auto guard = std::make_shared<AttemptGuard>(token);
    {
        std::lock_guard lock(d->mu);
        if (!token.fired()) {
            d->started = std::chrono::steady_clock::now();
            d->bytes = 0;
        }
    }
    std::shared_ptr<sub> s = hub->Sub();
    {
        std::lock_guard lock(d->mu);
        if (!token.fired()) d->sub = s;
    }

    tasks.spawn([proc = child.proc, d, guard] { readProgress(*proc, *d, *guard); });
    bool inputGone = false;
    std::thread writer([&] {
        inputGone = writeChunks(*child.proc, *s, *hub, token, timing.tick, timing.missedTicks);
    });

    std::string waitErr = child.proc->wait();
    writer.join();  // the done signal

    AttemptResult result{inputGone, {}};
    if (!inputGone) {
        std::string text = child.errTail->Last();
        if (text.empty()) text = waitErr;
        if (text.empty()) text = texts::connectionClosed;
        result.err = cleanMsg(std::move(text), *d);
        result.why = explainFailure(child.errTail->String());
    }
    {
        std::lock_guard lock(d->mu);
        guard->close();
    }
    dropSub(*hub, *d, s);
    return result;
}

}  // namespace castrel
