#include "media/hub.hpp"

#include <algorithm>

#include "media/param_sets.hpp"

namespace castrel {

// ---- ChunkQueue ---------------------------------------------------------------

namespace {
// Only called with the queue's lock held, and every writer holds it: a plain
// load and store, no read-modify-write.
void addBytes(std::atomic<std::int64_t>* bytes, std::int64_t d) {
    if (bytes) bytes->store(bytes->load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

void copyPacket(Bytes pkt, std::optional<std::array<std::uint8_t, tsPacketSize>>& to) {
    to.emplace();
    std::copy(pkt.begin(), pkt.end(), to->begin());
}
}  // namespace

bool ChunkQueue::tryPush(Chunk c) { return put(std::move(c), nullptr, Clock::now()); }
bool ChunkQueue::tryPush(Chunk c, std::atomic<std::int64_t>& bytes) { return put(std::move(c), &bytes, Clock::now()); }
bool ChunkQueue::tryPush(Chunk c, std::atomic<std::int64_t>& bytes, Clock::time_point at) {
    return put(std::move(c), &bytes, at);
}

std::optional<ChunkQueue::Clock::time_point> ChunkQueue::oldest() {
    LockGuard lk(mu_);
    if (at_.empty()) return std::nullopt;
    return at_.front();
}

ChunkQueue::Pop ChunkQueue::pop(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token) {
    return get(out, deadline, token, nullptr);
}
ChunkQueue::Pop ChunkQueue::pop(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token,
                                std::atomic<std::int64_t>& bytes) {
    return get(out, deadline, token, &bytes);
}

bool ChunkQueue::put(Chunk c, std::atomic<std::int64_t>* bytes, Clock::time_point at) {
    bool wake;
    {
        LockGuard lk(mu_);
        if (q_.size() >= cap_) return false;
        addBytes(bytes, static_cast<std::int64_t>(c->size()));
        q_.push_back(std::move(c));
        at_.push_back(at);
        wake = waiting_ > 0;
    }
    // Outside our lock: the woken consumer must not run into it.
    if (wake) cv_.notify_one();
    return true;
}

// The analysis cannot follow the caller's lock let go and taken again here.
ChunkQueue::Pop ChunkQueue::await(UniqueLock& lk, std::chrono::steady_clock::time_point deadline, const Token& token,
                                  std::optional<TokenCallback>& wake) NO_THREAD_SAFETY_ANALYSIS {
    if (q_.empty()) {
        lk.unlock();
        wake.emplace(token, [this] {
            LockGuard l(mu_);
            cv_.notify_all();
        });
        lk.lock();
        ++waiting_;
        cv_.wait_until(lk.native(), deadline, [&] {
            mu_.assertHeld();  // the wait calls this with the lock taken again
            return !q_.empty() || token.fired();
        });
        --waiting_;
        if (token.fired()) return Pop::cancelled;
        if (q_.empty()) return Pop::timeout;
    }
    return Pop::chunk;
}

ChunkQueue::Pop ChunkQueue::get(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token,
                                std::atomic<std::int64_t>* bytes) {
    if (token.fired()) return Pop::cancelled;
    // Declared before the lock, so that it unregisters only after the lock is
    // released: the firing thread takes our lock inside the token's to wake us.
    std::optional<TokenCallback> wake;
    UniqueLock lk(mu_);
    if (Pop p = await(lk, deadline, token, wake); p != Pop::chunk) return p;
    out = std::move(q_.front());
    q_.pop_front();
    at_.pop_front();
    addBytes(bytes, -static_cast<std::int64_t>(out->size()));
    return Pop::chunk;
}

ChunkQueue::Pop ChunkQueue::popAll(std::vector<Chunk>& out, std::chrono::steady_clock::time_point deadline,
                                   const Token& token, std::atomic<std::int64_t>& bytes,
                                   std::atomic<std::int64_t>* takenSince) {
    if (token.fired()) return Pop::cancelled;
    std::optional<TokenCallback> wake;  // as in get
    UniqueLock lk(mu_);
    if (Pop p = await(lk, deadline, token, wake); p != Pop::chunk) return p;
    if (takenSince)
        takenSince->store(std::chrono::nanoseconds(at_.front().time_since_epoch()).count(), std::memory_order_relaxed);
    std::int64_t taken = 0;
    for (Chunk& c : q_) {
        taken += static_cast<std::int64_t>(c->size());
        out.push_back(std::move(c));
    }
    q_.clear();
    at_.clear();
    addBytes(&bytes, -taken);
    return Pop::chunk;
}

std::size_t ChunkQueue::size() {
    LockGuard lk(mu_);
    return q_.size();
}

// ---- Subscriber ---------------------------------------------------------------

bool Subscriber::slow() const {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return slow(now);
}

bool Subscriber::slow(std::int64_t nowNs) const {
    const std::int64_t at = lastSkip.load();
    return at != 0 && nowNs - at < std::chrono::nanoseconds(slowWindow).count();
}

double Subscriber::behind(std::chrono::microseconds sent, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration quiet) const {
    const std::int64_t start = mediaStartNs.load(std::memory_order_relaxed);
    if (start == 0) return 0;
    const auto since = now.time_since_epoch() - std::chrono::nanoseconds(start) - quiet;
    const double s = std::chrono::duration<double>(since - sent).count();
    return s > 0 ? s : 0;
}

double Subscriber::lag(std::chrono::microseconds sent, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration quiet) {
    const auto since = waitingSince();
    const std::int64_t skipped = lastSkip.load();
    const std::int64_t wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const bool calm = skipped == 0 || wall - skipped >= std::chrono::nanoseconds(calmAfter).count();
    const bool free = quiet < freeAge && calm && (!since || now - *since < freeAge);
    return lagFloor.behind(behind(sent, now, quiet), free, now);
}

ChunkQueue::Pop Subscriber::take(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token) {
    return ch.pop(out, deadline, token, queued);
}

ChunkQueue::Pop Subscriber::takeAll(std::vector<Chunk>& out, std::chrono::steady_clock::time_point deadline,
                                    const Token& token) {
    return ch.popAll(out, deadline, token, queued, &takenSinceNs);
}

void Subscriber::sending(std::chrono::steady_clock::time_point at) {
    std::int64_t none = 0;
    const std::int64_t ns = std::chrono::nanoseconds(at.time_since_epoch()).count();
    sendingSinceNs.compare_exchange_strong(none, ns != 0 ? ns : 1, std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> Subscriber::waitingSince() {
    const std::int64_t from = sendingSinceNs.load(std::memory_order_relaxed);
    if (from == 0) return std::nullopt;
    auto since = ch.oldest();
    if (const std::int64_t t = takenSinceNs.load(std::memory_order_relaxed); t != 0) {
        const std::chrono::steady_clock::time_point taken{std::chrono::nanoseconds(t)};
        if (!since || taken < *since) since = taken;
    }
    const std::chrono::steady_clock::time_point sendingFrom{std::chrono::nanoseconds(from)};
    if (since && *since < sendingFrom) since = sendingFrom;
    return since;
}

// ---- Hub ----------------------------------------------------------------------

Hub::Hub(HubClocks clocks) : clk_(std::move(clocks)) {}

std::shared_ptr<Subscriber> Hub::subscribe() {
    auto s = std::make_shared<Subscriber>();  // the queue is made before mu is taken
    LockGuard lk(mu_);
    queueGop(*s, clk_.mono());
    subs_.insert(s);
    return s;
}

std::shared_ptr<Subscriber> Hub::subscribeWhole() {
    auto s = std::make_shared<Subscriber>();
    LockGuard lk(mu_);
    const auto now = clk_.mono();
    if (startReady()) {
        queueGop(*s, now);
    } else {
        s->held = true;
        s->heldSince = now;
    }
    subs_.insert(s);
    return s;
}

bool Hub::startReady() const {
    // No PMT yet: nothing known to wait for (the writer waits for tables and a key frame).
    return begun_ == need_ && (streams_.videoPID < 0 || gopWhole_);
}

namespace {
// a - b on the 33-bit 90 kHz clock, across its wrap.
std::int64_t ticksAfter(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t wrap = std::int64_t{1} << 33;
    const std::int64_t d = (a - b) & (wrap - 1);
    return d >= wrap / 2 ? d - wrap : d;
}
}  // namespace

void Hub::noteStarts(Bytes all) {
    if (!(streams_ == startsOf_)) {
        startsOf_ = streams_;
        begun_ = 0;
        gopWhole_ = false;
        keyDts_.reset();
    }
    need_ = (streams_.videoPID >= 0 ? track::video : 0) | (streams_.audioPID >= 0 ? track::audio : 0);
    // Once every stream runs, every later key frame starts them all.
    if (begun_ == need_ && (gopWhole_ || streams_.videoPID < 0)) return;
    for (std::size_t off = 0; off + tsPacketSize <= all.size(); off += tsPacketSize) {
        const Bytes pkt = all.subspan(off, tsPacketSize);
        if ((pkt[1] & 0x40) == 0) continue;
        const std::int64_t pid = tsPID(pkt);
        if (pid == streams_.videoPID) {
            const auto dts = pesDts(tsPayload(pkt));
            begun_ |= track::video;
            if (tsKeyStart(pkt)) {
                keyDts_ = dts;
                gopWhole_ = begun_ == need_;
            }
        } else if (pid == streams_.audioPID) {
            begun_ |= track::audio;
            // Unknown times count as near: the ingest always writes them.
            const auto dts = pesDts(tsPayload(pkt));
            const bool near = !keyDts_ || !dts || ticksAfter(*dts, *keyDts_) < startProbeWindow90k;
            if (begun_ == need_ && !gopWhole_ && near) gopWhole_ = true;
        }
    }
}

bool Hub::releaseHeld(Subscriber& s, std::chrono::steady_clock::time_point now) {
    const auto waited = now - s.heldSince;
    const bool lacking = begun_ != need_;
    if (!startReady() && !(lacking && waited >= streamWaitLimit) && waited < gopTimeLimit) return false;
    s.held = false;
    s.missing.store(need_ & ~begun_, std::memory_order_relaxed);
    if (gop_.empty()) return true;
    queueGop(s, now);  // this push's chunk is in it
    return false;
}

// Its bytes count as queued, as any pushed chunk's would; the bound keeps
// them below the resume limit, so the new subscriber is neither slow nor
// skipping for it.
void Hub::queueGop(Subscriber& s, std::chrono::steady_clock::time_point now) {
    if (gop_.empty()) return;
    if (!gopHead_) gopHead_ = gopHead();
    // Stamped now: the age limits are on waiting in this queue, and the GOP
    // has only just come in.
    s.ch.tryPush(gopHead_, s.queued, now);
    for (std::size_t i = 1; i < gop_.size(); ++i) s.ch.tryPush(gop_[i], s.queued, now);
    s.mediaStartNs.store(std::chrono::nanoseconds(gopStart_.time_since_epoch()).count(), std::memory_order_relaxed);
}

Chunk Hub::gopHead() {
    const Chunk& first = gop_.front();
    const Bytes key(first->data() + gopOff_, tsPacketSize);
    const std::vector<std::uint8_t> led = castrel::withParameterSets(key, streams_.videoType, reader_.parameterSets());
    auto head = std::make_shared<std::vector<std::uint8_t>>();
    head->reserve(2 * tsPacketSize + first->size() - gopOff_ + led.size());
    head->insert(head->end(), gopPat_.begin(), gopPat_.end());
    head->insert(head->end(), gopPmt_.begin(), gopPmt_.end());
    if (led.empty()) {
        head->insert(head->end(), first->begin() + static_cast<std::ptrdiff_t>(gopOff_), first->end());
    } else {
        head->insert(head->end(), led.begin(), led.end());
        head->insert(head->end(), first->begin() + static_cast<std::ptrdiff_t>(gopOff_ + tsPacketSize), first->end());
    }
    return head;
}

std::vector<std::uint8_t> Hub::withParameterSets(Bytes keyPacket) {
    LockGuard lk(mu_);
    return castrel::withParameterSets(keyPacket, streams_.videoType, reader_.parameterSets());
}

void Hub::keepGop(const Chunk& c, std::ptrdiff_t keyAt, std::chrono::steady_clock::time_point now) {
    if (keyAt >= 0) {
        dropGop();
        if (!pat_ || !pmt_) return;  // a child could not use it
        gop_.push_back(c);
        gopOff_ = static_cast<std::size_t>(keyAt);
        gopPat_ = *pat_;
        gopPmt_ = *pmt_;
        gopBytes_ = static_cast<std::int64_t>(c->size() - gopOff_) + 2 * tsPacketSize;
        gopStart_ = now;
    } else if (!gop_.empty()) {
        gop_.push_back(c);
        gopBytes_ += static_cast<std::int64_t>(c->size());
    }
    // Too long or too large: new subscribers wait for the next key frame.
    if (!gop_.empty() && (gopBytes_ > gopByteLimit || now - gopStart_ > gopTimeLimit)) dropGop();
}

void Hub::dropGop() {
    gop_.clear();
    gopHead_.reset();
    gopBytes_ = 0;
}

void Hub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    LockGuard lk(mu_);
    subs_.erase(s);
}

std::int64_t Hub::wallNow() {
    if (wallNow_ == 0) wallNow_ = clk_.wallNs();
    return wallNow_;
}

void Hub::push(const Chunk& c) {
    if (!c) return;
    bool cameUp = false;
    {
        LockGuard lk(mu_);
        const auto now = clk_.mono();
        cameUp = !everPushed_ || now - last_ >= liveWindow;
        last_ = now;
        monoNow_ = now;
        everPushed_ = true;
        wallNow_ = 0;

        const Bytes all(*c);
        std::ptrdiff_t keyAt = -1;  // the last random-access picture's packet
        std::int64_t videoPackets = 0;
        for (std::size_t off = 0; off + tsPacketSize <= all.size(); off += tsPacketSize) {
            const Bytes pkt = all.subspan(off, tsPacketSize);
            const std::int64_t pid = tsPID(pkt);
            if (pid == streams_.videoPID) ++videoPackets;
            if (pid == 0) {
                if (const Bytes s = tsPSI(pkt); !s.empty()) {
                    pmtPID_ = tsPMTPID(s);
                    copyPacket(pkt, pat_);
                }
            } else if (pid == pmtPID_) {
                if (const Bytes s = tsPSI(pkt); !s.empty()) {
                    streams_ = tsStreams(s);
                    copyPacket(pkt, pmt_);
                }
            } else if (pid == streams_.videoPID && tsKeyStart(pkt)) {
                keyAt = static_cast<std::ptrdiff_t>(off);
            }
        }
        noteStarts(all);
        keepGop(c, keyAt, now);
        reader_.chunk(all, streams_, now);

        for (const auto& s : subs_) {
            if (s->held && !releaseHeld(*s, now)) continue;
            s->videoSeen.fetch_add(videoPackets, std::memory_order_relaxed);
            const std::int64_t droppedBefore = s->videoDropped.load(std::memory_order_relaxed);
            Chunk out = forSubscriber(*s, c);
            if (!out || out->empty()) continue;
            const auto len = static_cast<std::int64_t>(out->size());
            if (s->queued.load(std::memory_order_relaxed) + len > queueByteLimit ||
                !s->ch.tryPush(std::move(out), s->queued, now)) {
                s->lastSkip.store(wallNow());
                // All of the chunk's video is lost, whatever forSub counted of
                // it (push, under mu, is the only writer).
                s->videoDropped.store(droppedBefore + videoPackets, std::memory_order_relaxed);
            }
        }
        wallNow_ = 0;
    }
    if (cameUp) {
        LockGuard l(liveMu_);
        liveCv_.notify_all();
    }
}

Chunk Hub::forSubscriber(Subscriber& s, const Chunk& c) {
    const std::int64_t q = s.queued.load(std::memory_order_relaxed);
    const auto len = static_cast<std::int64_t>(c->size());
    const auto since = s.waitingSince();
    const auto waited = since ? monoNow_ - *since : std::chrono::steady_clock::duration::zero();
    if (!s.skipping && q + len <= passLimit && waited < passAge) return c;

    if (streams_.videoPID < 0) {
        s.lastSkip.store(wallNow());
        return nullptr;
    }
    if (!s.skipping) s.wantSkip = true;
    s.lastSkip.store(wallNow());

    const Bytes all(*c);
    // Locals, so that the byte copies below cannot make the compiler reload them.
    const std::int64_t video = streams_.videoPID;
    // Two passes over the headers: the first sizes the copy exactly, so a
    // stalled subscriber's queue holds no more memory than its queued bytes.
    auto walk = [&](bool& skipping, bool& wantSkip, auto&& keepRun) {
        // Kept packets go in runs: a run ends at the first dropped packet.
        std::size_t runStart = 0, off = 0;
        for (; off + tsPacketSize <= all.size(); off += tsPacketSize) {
            const Bytes pkt = all.subspan(off, tsPacketSize);
            if (tsPID(pkt) != video) continue;
            if (wantSkip && (pkt[1] & 0x40) != 0) {
                skipping = true;
                wantSkip = false;
            }
            if (skipping && q < resumeLimit && waited < resumeAge && tsKeyStart(pkt)) skipping = false;
            if (skipping) {
                if (off > runStart) keepRun(runStart, off);
                runStart = off + tsPacketSize;
            }
        }
        if (off > runStart) keepRun(runStart, off);
    };
    std::size_t kept = 0;
    {
        bool skipping = s.skipping, wantSkip = s.wantSkip;
        walk(skipping, wantSkip, [&](std::size_t from, std::size_t to) { kept += to - from; });
    }
    bool skipping = s.skipping, wantSkip = s.wantSkip;
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    out->reserve(kept);
    walk(skipping, wantSkip, [&](std::size_t from, std::size_t to) {
        out->insert(out->end(), all.begin() + static_cast<std::ptrdiff_t>(from),
                    all.begin() + static_cast<std::ptrdiff_t>(to));
    });
    s.skipping = skipping;
    s.wantSkip = wantSkip;
    // Only video packets are ever filtered out.
    s.videoDropped.fetch_add(static_cast<std::int64_t>((all.size() - kept) / tsPacketSize), std::memory_order_relaxed);
    if (out->empty()) return nullptr;
    return out;
}

void Hub::reset() {
    LockGuard lk(mu_);
    pmtPID_ = -1;
    streams_ = {};
    // A new ingest child's stream: nothing of the last one's carries over.
    pat_.reset();
    pmt_.reset();
    dropGop();
    reader_.reset();
    startsOf_ = {};
    need_ = begun_ = 0;
    gopWhole_ = false;
    keyDts_.reset();
}

bool Hub::live() {
    LockGuard lk(mu_);
    return everPushed_ && clk_.mono() - last_ < liveWindow;
}

std::chrono::steady_clock::duration Hub::quietFor() {
    LockGuard lk(mu_);
    if (!everPushed_) return {};
    return clk_.mono() - last_;
}

void Hub::waitLive(const Token& token, std::chrono::steady_clock::time_point deadline) {
    std::optional<TokenCallback> wake;  // unregistered after the lock is released
    wake.emplace(token, [this] {
        LockGuard l(liveMu_);
        liveCv_.notify_all();
    });
    UniqueLock l(liveMu_);
    liveCv_.wait_until(l.native(), deadline, [&] { return token.fired() || live(); });
}

void Hub::setUp(bool up) {
    LockGuard lk(mu_);
    up_ = up;
}

bool Hub::isUp() {
    LockGuard lk(mu_);
    return up_;
}

std::int64_t Hub::pmt() {
    LockGuard lk(mu_);
    return pmtPID_;
}

std::int64_t Hub::video() {
    LockGuard lk(mu_);
    return streams_.videoPID;
}

PmtStreams Hub::streams() {
    LockGuard lk(mu_);
    return streams_;
}

StreamInfo Hub::streamInfo() {
    LockGuard lk(mu_);
    return reader_.info();
}

}  // namespace castrel
