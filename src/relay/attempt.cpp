#include "relay/attempt.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "media/hub.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "relay/dest.hpp"
#include "relay/explain.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "support/child.hpp"
#include "support/tasks.hpp"

namespace castrel {

namespace {

constexpr std::string_view rateUnit = "kbits/s";

// C's white space, not Unicode's (trimUnicodeSpace): the figures are
// ffmpeg's, padded with ASCII blanks, and nothing else around one is its own.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

std::string serviceError(std::string_view text) {
    constexpr std::string_view mark = "Server error:";
    const std::size_t at = text.rfind(mark);
    if (at == std::string_view::npos) return {};
    std::string_view said = text.substr(at + mark.size());
    said = said.substr(0, said.find_first_of("\r\n"));
    said = said.substr(0, said.find(" | "));  // how the tail joins its lines
    return std::string(trim(said));
}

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
    } else if (key == "out_time_us" || key == "out_time_ms") {
        const std::int64_t us = parseTotalSize(value);
        sentUs_ = us > 0 ? us : (value == "0" ? 0 : sentUs_);
    } else if (key == "progress") {
        return ProgressUpdate{total_, total_ > 0, rate_, sentUs_};
    }
    return std::nullopt;
}

double SentRate::add(Clock::time_point now, std::int64_t bytes) {
    ring_[next_] = {now, bytes};
    next_ = (next_ + 1) % kept;
    if (count_ < kept) ++count_;
    // The oldest sample still within the window (the newest is this one).
    const Sample* from = nullptr;
    for (std::size_t i = count_; i-- > 1;) {
        const Sample& c = ring_[(next_ + kept - 1 - i) % kept];
        if (now - c.at <= window) {
            from = &c;
            break;
        }
    }
    if (!from) return 0;
    const double secs = std::chrono::duration<double>(now - from->at).count();
    if (secs < 0.25 || bytes < from->bytes) return 0;
    return double(bytes - from->bytes) * 8 / 1000 / secs;
}

std::vector<std::string> relayArgs(const std::string& target, int audioType) {
    std::vector<std::string> args{"-hide_banner",     "-loglevel", "warning",    "-fflags", "+genpts",
                                  "-analyzeduration", "500000",    "-probesize", "1000000", "-f",
                                  "mpegts",           "-i",        "pipe:0",     "-c",      "copy"};
    // TS carries AAC with ADTS headers and FLV wants it without; ffmpeg
    // before 5.0 does not strip them by itself and fails at the trailer. The
    // filter refuses any other codec, so it is added for AAC alone.
    if (audioType == streamType::aacADTS) args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
    // The muxer holds one track's packets until the other's come, up to
    // 10 s by default: while the hub skips video, that would hold the audio.
    // It must still wait for audio the ingest's TS muxer sent late (up to half
    // its 0.7 s mux delay, in one PES of small frames): past the bound it
    // writes the later video first and then refuses the older audio.
    args.insert(args.end(),
                {"-f", "flv", "-flvflags", "no_duration_filesize", "-max_interleave_delta",
                 std::to_string(relayInterleaveUs), "-send_buffer_size",
                 std::to_string(platform::sendBufferFor(relaySendQueue)), "-progress", "pipe:1", "-nostats"});
    // ffmpeg's TLS accepts any certificate unless asked to check it and the
    // host name: without this anyone on the path could read the key.
    if (target.starts_with("rtmps://")) args.insert(args.end(), {"-tls_verify", "1"});
    args.push_back(target);
    return args;
}

Lacked lackedStreams(std::string_view text) {
    static constexpr std::string_view mark = "Could not find codec parameters for stream";
    Lacked out;
    for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + mark.size())) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.find("(Audio:") != std::string_view::npos) out.tracks |= track::audio;
        if (line.find("(Video:") != std::string_view::npos) out.tracks |= track::video;
        if (out.line.empty()) out.line = line;
    }
    return out;
}

void readProgress(platform::Process& proc, Dest& d, const AttemptGuard& guard, ReaderSignals* signals,
                  std::function<void(std::string_view)> log) {
    // The attempt waits for this, however the reader ends.
    OnExit ended([signals] {
        if (signals) signals->ended.cancel();
    });
    LineSplitter lines;
    ProgressParser parser;
    SentRate rate(std::chrono::steady_clock::now());
    auto apply = [&](std::string_view line) {
        auto up = parser.line(line);
        if (!up) return;
        if (signals) signals->bytes.store(up->bytes, std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        const double kbps = rate.add(now, up->bytes);
        std::vector<std::string> logged;
        {
            LockGuard lock(d.mu);
            if (!guard.open()) return;
            if (up->live && d.subscriber) d.subscriber->sending(now);
            d.status.bytes = up->bytes;
            d.status.sentUs = up->sentUs;
            if (up->live) {
                if (d.status.state != words::live) ++d.status.wentLive;
                if (d.status.state != words::live && log) logged = d.liveLogged();
                d.status.state = words::live;
                d.status.msg.clear();
                d.status.kbps = kbps;
            }
        }
        for (const auto& l : logged) log(l);
    };
    std::string buf(16 * 1024, '\0');
    for (;;) {
        long n = proc.readOut(buf.data(), buf.size());
        if (n < 0) break;
        if (n == 0) {
            lines.finish(apply);
            break;
        }
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), apply);
    }
}

// A relay child that joins mid-stream must begin at a random-access picture:
// its input probe is short, and without a key frame (and the parameter sets
// that come with it) inside it the child cannot write its header and fails.
// Until the first one that comes after both a PAT and a PMT, only the latest
// PAT and PMT packets are kept; then they go out first, followed by the rest
// of the stream from that picture.
// A stream that never marks one is passed on as it is after giveUp.
class KeyFrameStart {
public:
    using Piece = platform::Process::Piece;
    static constexpr std::chrono::seconds giveUp{10};
    explicit KeyFrameStart(Hub& hub) : hub_(hub) {}

    // Adds what the child should get of this chunk to out; the pieces point
    // into c (or an earlier chunk kept here), never into a copy.
    void add(const Chunk& c, std::vector<Piece>& out) {
        if (started_) return out.push_back({c->data(), c->size()});
        const auto now = std::chrono::steady_clock::now();
        if (!waitingSince_) waitingSince_ = now;
        const std::int64_t video = hub_.video();
        if (video < 0 || now - *waitingSince_ >= giveUp) {  // nothing to wait for
            started_ = true;
            return out.push_back({c->data(), c->size()});
        }
        const std::int64_t pmt = hub_.pmt();
        for (std::size_t off = 0; off + tsPacketSize <= c->size(); off += tsPacketSize) {
            const Bytes pkt(c->data() + off, tsPacketSize);
            const std::int64_t pid = tsPID(pkt);
            if (pid == 0) {
                pat_ = {c, off};
            } else if (pid == pmt) {
                pmt_ = {c, off};
            } else if (pid == video && tsKeyStart(pkt) && pat_.chunk && pmt_.chunk) {
                started_ = true;
                out.push_back(pat_.piece());
                out.push_back(pmt_.piece());
                // A recovery point of intra refresh: its picture gets the
                // parameter sets it lacks, or the child cannot decode it.
                led_ = hub_.withParameterSets(pkt);
                if (led_.empty()) {
                    out.push_back({c->data() + off, c->size() - off});
                } else {
                    out.push_back({led_.data(), led_.size()});
                    if (c->size() > off + tsPacketSize)
                        out.push_back({c->data() + off + tsPacketSize, c->size() - off - tsPacketSize});
                }
                return;
            }
        }
    }

private:
    struct Packet {
        Chunk chunk;  // keeps the packet's buffer alive, no copy
        std::size_t off = 0;
        Piece piece() const { return {chunk->data() + off, tsPacketSize}; }
    };
    Hub& hub_;
    bool started_ = false;
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    Packet pat_, pmt_;               // kept for good: the pieces written point into them
    std::vector<std::uint8_t> led_;  // the same
};

bool writeChunks(platform::Process& proc, Subscriber& s, Hub& hub, const Token& token, std::chrono::milliseconds tick,
                 int missedTicks, std::chrono::milliseconds window) {
    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + tick;
    int missed = 0;
    bool inputGone = false;
    KeyFrameStart start(hub);
    std::vector<Chunk> batch;
    std::vector<KeyFrameStart::Piece> pieces;
    for (;;) {
        batch.clear();
        auto got = s.takeAll(batch, nextTick, token);
        if (got == ChunkQueue::Pop::cancelled) break;
        if (got == ChunkQueue::Pop::timeout) {
            // A late tick is not made up for, as with any ticker.
            nextTick += tick;
            if (auto now = clock::now(); nextTick <= now) nextTick = now + tick;
            if (!hub.live() && ++missed >= missedTicks) {
                inputGone = true;
                break;
            }
            continue;
        }
        const auto woke = clock::now();
        // Everything queued at this wake-up goes out in one gathered write.
        pieces.clear();
        for (const Chunk& c : batch) start.add(c, pieces);
        if (!pieces.empty() && s.mediaStartNs.load(std::memory_order_relaxed) == 0)
            s.mediaStartNs.store(std::chrono::nanoseconds(woke.time_since_epoch()).count(), std::memory_order_relaxed);
        const bool wrote = pieces.empty() || proc.writeInAll(pieces);
        s.written();
        if (!wrote) break;
        missed = 0;
        // What comes meanwhile waits in the queue, counted as queued; a write
        // that blocked has used the window already.
        if (window.count() > 0 && token.waitUntil(woke + window)) break;
    }
    proc.closeIn();
    return inputGone;
}

namespace {

void dropSub(Hub& hub, Dest& d, const std::shared_ptr<Subscriber>& s) {
    hub.unsubscribe(s);
    LockGuard lock(d.mu);
    // A successor's attempt may already have put its own subscriber there.
    if (d.subscriber == s) d.subscriber.reset();
}

// Waits for the child's stdout to end, ticking; true when the child stalled.
// restartNow, asked at every tick, ends the wait too (false then).
bool watchForStall(ReaderSignals& signals, const Token& writerDone, Hub& hub, const RelayTimings& timing,
                   const std::function<bool()>& restartNow) {
    using clock = std::chrono::steady_clock;
    StallWatch watch(timing.stallLimit, clock::now());
    for (;;) {
        if (signals.ended.waitUntil(clock::now() + timing.tick)) return false;
        if (restartNow()) return false;
        const bool counting = writerDone.fired() || hub.live();
        if (watch.stalled(signals.bytes.load(std::memory_order_relaxed), counting, clock::now())) return true;
    }
}

std::string stallText(std::chrono::milliseconds limit) {
    const auto seconds = (limit.count() + 999) / 1000;
    return texts::stalled(seconds);
}

}  // namespace

AttemptResult runAttempt(const RelayContext& relay, const Token& worker, const std::shared_ptr<Dest>& d) {
    Hub& hub = relay.hub;
    const RelayTimings& timing = relay.timing;
    d->setIf(worker, words::connecting, texts::connecting);
    // The attempt's own token, fired with the worker's: the attempt fires it
    // too, to end a stalled child and to wake a writer whose child is gone.
    const Token token = worker.derive();
    // The ingest writes its PMT before any media, so the hub normally knows it
    // once it is live; one not read yet leaves the filter out, and the
    // attempt after a failure reads it again.
    ChildRun child = launchChild(relay.ffmpeg.path, relayArgs(d->target(), hub.streams().audioType), true, token);
    if (!child.proc) return {false, child.err};

    // The progress reader may outlive the attempt: what it finds after that
    // belongs to no one.
    auto guard = std::make_shared<AttemptGuard>(worker);
    {
        LockGuard lock(d->mu);
        if (!worker.fired()) {
            d->status.started = std::chrono::steady_clock::now();
            d->status.bytes = 0;
            d->status.sentUs = -1;
            d->status.missing = 0;
        }
    }
    std::shared_ptr<Subscriber> s = hub.subscribeWhole();

    auto signals = std::make_shared<ReaderSignals>();
    bool inputGone = false;
    const Token writerDone;  // the done signal
    bool writing = false;
    // However the attempt ends, a throw included: the child ended, the
    // writer (which works on this frame) finished, the subscriber gone.
    OnExit finish([&] {
        token.cancel();
        if (writing) waitFired(writerDone);
        {
            LockGuard lock(d->mu);
            guard->close();
        }
        dropSub(hub, *d, s);
    });
    {
        LockGuard lock(d->mu);
        if (!worker.fired()) d->subscriber = s;
    }

    const bool reading = relay.tasks.spawn([proc = child.proc, d, guard, signals,
                                            log = relay.log] { readProgress(*proc, *d, *guard, signals.get(), log); },
                                           "relay reader");
    writing = reading && relay.tasks.spawn(
                             [&] {
                                 // Its child sees the end of its input, and the attempt hears
                                 // of it, however the writer ends.
                                 OnExit done([&] {
                                     child.proc->closeIn();
                                     writerDone.cancel();
                                 });
                                 inputGone = writeChunks(*child.proc, *s, hub, token, timing.tick, timing.missedTicks,
                                                         timing.writeWindow);
                             },
                             "relay writer");

    // Once the child writes, its probe is over: a stream it did not find
    // (or that the hub started it without) stays out of its output.
    bool restart = false;
    auto lacking = [&] {
        if (signals->bytes.load(std::memory_order_relaxed) == 0) return false;
        Lacked lacked = lackedStreams(child.errTail->joined());
        if (const int m = s->missing.load(std::memory_order_relaxed); m != 0 && lacked.line.empty())
            lacked.line = texts::startedWithout(m & track::audio, m & track::video);
        lacked.tracks |= s->missing.load(std::memory_order_relaxed);
        if (lacked.tracks == 0) return false;
        restart = d->lacks(worker, lacked.tracks, lacked.line, relay.log);
        return restart;
    };
    bool stalled = false;
    if (writing) stalled = watchForStall(*signals, writerDone, hub, timing, lacking);
    if (stalled || !writing || restart) token.cancel();  // ends the child
    std::string waitErr = child.proc->wait();
    token.cancel();  // the child is gone: its writer must not wait for a chunk
    if (writing) waitFired(writerDone);

    // A child that had to be ended after its input went away changes nothing.
    AttemptResult result{inputGone, {}};
    if (restart && !inputGone) {
        result.restart = true;
    } else if (!writing) {
        result.err = texts::noThread;
    } else if (stalled && !inputGone) {
        result.err = stallText(timing.stallLimit);
    } else if (!inputGone) {
        const std::string tail = child.errTail->joined();
        // The service's own words say more than ffmpeg's last line ("Unknown
        // error occurred"); the explanation goes beside them.
        std::string text = serviceError(tail);
        if (!text.empty()) text = std::string(texts::serviceSaid) + text;
        if (text.empty()) text = child.errTail->last();
        if (text.empty()) text = waitErr;
        if (text.empty()) text = texts::connectionClosed;
        result.err = cleanMsg(std::move(text), *d);
        result.why = explainFailure(tail, relay.ffmpeg.tls);
    }
    return result;
}

}  // namespace castrel
