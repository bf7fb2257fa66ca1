#include "hub.hpp"

namespace castrel {

// ---- ChunkQueue ---------------------------------------------------------------

bool ChunkQueue::tryPush(Chunk c) {
    bool wake;
    {
        std::lock_guard lk(mu_);
        if (q_.size() >= cap_) return false;
        q_.push_back(std::move(c));
        wake = waiting_ > 0;
    }
    // Outside our lock: the woken consumer must not run into it.
    if (wake) cv_.notify_one();
    return true;
}

ChunkQueue::Pop ChunkQueue::pop(Chunk& out, std::chrono::steady_clock::time_point deadline,
                                std::stop_token st) {
    std::unique_lock lk(mu_);
    if (st.stop_requested()) return Pop::cancelled;
    if (q_.empty()) {
        ++waiting_;
        const bool ready = cv_.wait_until(lk, st, deadline, [&] { return !q_.empty(); });
        --waiting_;
        if (!ready) return st.stop_requested() ? Pop::cancelled : Pop::timeout;
    }
    out = std::move(q_.front());
    q_.pop_front();
    return Pop::chunk;
}

std::size_t ChunkQueue::size() {
    std::lock_guard lk(mu_);
    return q_.size();
}

// ---- sub ----------------------------------------------------------------------

bool sub::slow() const {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return slow(now);
}

bool sub::slow(std::int64_t nowNs) const {
    const std::int64_t at = lastSkip.load();
    return at != 0 && nowNs - at < std::chrono::nanoseconds(slowWindow).count();
}

ChunkQueue::Pop sub::take(Chunk& out, std::chrono::steady_clock::time_point deadline,
                          std::stop_token st) {
    const auto r = ch.pop(out, deadline, std::move(st));
    if (r == ChunkQueue::Pop::chunk) queued.fetch_sub(static_cast<std::int64_t>(out->size()));
    return r;
}

// ---- Hub ----------------------------------------------------------------------

Hub::Hub(HubClocks clocks) : clk_(std::move(clocks)) {}

std::shared_ptr<sub> Hub::Sub() {
    auto s = std::make_shared<sub>();  // the queue is made before mu is taken
    std::lock_guard lk(mu_);
    subs_.insert(s);
    return s;
}

void Hub::Unsub(const std::shared_ptr<sub>& s) {
    std::lock_guard lk(mu_);
    subs_.erase(s);
}

void Hub::push(const Chunk& c) {
    if (!c) return;
    std::lock_guard lk(mu_);
    last_ = clk_.mono();
    everPushed_ = true;

    const Bytes all(*c);
    for (std::size_t off = 0; off + tsPacketSize <= all.size(); off += tsPacketSize) {
        const Bytes pkt = all.subspan(off, tsPacketSize);
        const std::int64_t pid = tsPID(pkt);
        if (pid == 0) {
            if (const Bytes s = tsPSI(pkt); !s.empty()) pmtPID_ = tsPMTPID(s);
        } else if (pid == pmtPID_) {
            if (const Bytes s = tsPSI(pkt); !s.empty()) videoPID_ = tsVideoPID(s);
        }
    }

    for (const auto& s : subs_) {
        Chunk out = forSub(*s, c);
        if (!out || out->empty()) continue;
        const auto len = static_cast<std::int64_t>(out->size());
        // Counted before the queue can hand it out, so queued never goes
        // below zero when the consumer takes it at once.
        if (s->queued.load() + len > queueByteLimit) {
            s->lastSkip.store(clk_.wallNs());
            continue;
        }
        s->queued.fetch_add(len);
        if (!s->ch.tryPush(std::move(out))) {
            s->queued.fetch_sub(len);
            s->lastSkip.store(clk_.wallNs());
        }
    }
}

Chunk Hub::forSub(sub& s, const Chunk& c) {
    const std::int64_t q = s.queued.load();
    const auto len = static_cast<std::int64_t>(c->size());
    if (!s.skipping && q + len <= passLimit) return c;

    if (videoPID_ < 0) {
        s.lastSkip.store(clk_.wallNs());
        return nullptr;
    }
    if (!s.skipping) s.wantSkip = true;
    s.lastSkip.store(clk_.wallNs());

    auto out = std::make_shared<std::vector<std::uint8_t>>();
    out->reserve(c->size());
    const Bytes all(*c);
    // Kept packets are copied in runs: a run ends at the first dropped packet.
    std::size_t runStart = 0, off = 0;
    auto flush = [&] {
        out->insert(out->end(), all.begin() + static_cast<std::ptrdiff_t>(runStart),
                    all.begin() + static_cast<std::ptrdiff_t>(off));
    };
    for (; off + tsPacketSize <= all.size(); off += tsPacketSize) {
        const Bytes pkt = all.subspan(off, tsPacketSize);
        if (tsPID(pkt) != videoPID_) continue;
        if (s.wantSkip && (pkt[1] & 0x40) != 0) {
            s.skipping = true;
            s.wantSkip = false;
        }
        if (s.skipping && q < resumeLimit && tsKeyStart(pkt)) s.skipping = false;
        if (s.skipping) {
            flush();
            runStart = off + tsPacketSize;
        }
    }
    flush();
    if (out->empty()) return nullptr;
    return out;
}

void Hub::reset() {
    std::lock_guard lk(mu_);
    pmtPID_ = -1;
    videoPID_ = -1;
}

bool Hub::Live() {
    std::lock_guard lk(mu_);
    return everPushed_ && clk_.mono() - last_ < liveWindow;
}

void Hub::setUp(bool up) {
    std::lock_guard lk(mu_);
    up_ = up;
}

bool Hub::isUp() {
    std::lock_guard lk(mu_);
    return up_;
}

std::int64_t Hub::pmt() {
    std::lock_guard lk(mu_);
    return pmtPID_;
}

std::int64_t Hub::video() {
    std::lock_guard lk(mu_);
    return videoPID_;
}

}  // namespace castrel
