// Arbitrary bytes through the aligner and the hub (and its stream reader), with a subscriber drained
// after every push and two that are never drained (one of them starting with
// a backlog near one of the limits), and one that comes last and starts with
// the current GOP. Every invariant is checked explicitly;
// reads outside a packet show under AddressSanitizer, because the readers are
// also run on each packet and section copied into a buffer of its exact size.
//
// Input: byte 0 picks the read size (bits 0-2), the backlog (bits 3-5) and a
// reset of the hub half-way (bit 6); byte 1 how many times the stream is fed
// (1 + low 4 bits); the rest is the stream.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "media/hub.hpp"
#include "media/stream_info.hpp"
#include "media/ts.hpp"

using namespace castrel;

#define CHECK(cond)                                                                          \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "hub_fuzz: check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace {

Chunk nullPackets(std::size_t n) {
    std::vector<std::uint8_t> v(n * tsPacketSize, 0xFF);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = v.data() + i * tsPacketSize;
        p[0] = tsSyncByte;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
    }
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

// A backlog as earlier pushes would have left it: chunks in the queue and
// their bytes in queued.
void preload(Subscriber& s, int preset) {
    static const Chunk big = nullPackets(5577);  // just under 1 MiB
    static const Chunk small = nullPackets(1);
    std::size_t bigs = 0, smalls = 0;
    switch (preset) {
        case 1:
            bigs = 2;
            break;  // 200 bytes under the resume limit
        case 2:
            bigs = 3;
            break;  // 300 bytes under the pass-through limit
        case 3:
            bigs = 12;
            break;  // 1200 bytes under the byte limit
        case 4:
            bigs = 3;
            s.skipping = true;
            break;
        case 5:
            bigs = 2;
            s.wantSkip = true;
            break;
        case 7:
            bigs = 10;
            smalls = queueCapacity - 12;
            break;  // near both limits
        default:
            break;
    }
    for (std::size_t i = 0; i < bigs + smalls; ++i) {
        const Chunk& c = i < bigs ? big : small;
        CHECK(s.ch.tryPush(c));
        s.queued += static_cast<std::int64_t>(c->size());
    }
}

// Runs every reader on a copy of exactly one packet, and the section readers
// on a copy of exactly the section.
void readPacket(const std::uint8_t* at) {
    const std::vector<std::uint8_t> pkt(at, at + tsPacketSize);
    const Bytes p(pkt);
    const std::int64_t pid = tsPID(p);
    CHECK(pid >= 0 && pid <= 0x1FFF);
    bool has = false;
    const Bytes pl = tsPayload(p, &has);
    CHECK(has || pl.empty());
    CHECK(pl.empty() || (pl.data() >= p.data() && pl.data() + pl.size() == p.data() + p.size()));
    (void)tsKeyStart(p);
    const Bytes sec = tsPSI(p);
    if (sec.empty()) return;
    CHECK(sec.data() >= p.data() && sec.data() + sec.size() <= p.data() + p.size());
    CHECK(sec.size() >= 12);
    const std::vector<std::uint8_t> exact(sec.begin(), sec.end());
    const std::int64_t pmt = tsPMTPID(exact), video = tsVideoPID(exact);
    CHECK(pmt >= -1 && pmt <= 0x1FFF);
    CHECK(video >= -1 && video <= 0x1FFF);
}

void checkLimits(Subscriber& s) {
    const std::int64_t q = s.queued.load();
    CHECK(q >= 0 && q <= queueByteLimit);
    CHECK(s.ch.size() <= queueCapacity);
}

// Empties a subscriber, checking that what was queued is what it held.
void drainAndCheck(Subscriber& s) {
    const std::int64_t before = s.queued.load();
    std::int64_t sum = 0;
    Chunk c;
    while (s.take(c, std::chrono::steady_clock::now(), {}) == ChunkQueue::Pop::chunk) {
        CHECK(c && !c->empty());
        CHECK(c->size() % tsPacketSize == 0);
        sum += static_cast<std::int64_t>(c->size());
    }
    CHECK(sum == before);
    CHECK(s.queued.load() == 0);
}

// Whatever the stream holds, what is reported about it stays in range.
void checkStreamInfo(const StreamInfo& i) {
    if (i.width) CHECK(*i.width > 0 && *i.width <= 16384 && i.height && *i.height > 0 && *i.height <= 16384);
    if (i.fps) CHECK(*i.fps > 0 && *i.fps <= 1000);
    if (i.keyframeInterval) CHECK(*i.keyframeInterval > 0 && std::isfinite(*i.keyframeInterval));
    if (i.videoKbps) CHECK(*i.videoKbps >= 0);
    if (i.audioKbps) CHECK(*i.audioKbps >= 0);
    if (i.sampleRate) CHECK(*i.sampleRate >= 7350 && *i.sampleRate <= 96000);
    if (i.channels) CHECK(*i.channels >= 1 && *i.channels <= 8);
}

std::size_t readSize(int sel, std::size_t n) {
    static constexpr std::size_t sizes[] = {1, 7, 187, 188, 189, 1000, 7520};
    if (sel < 7) return sizes[sel];
    return (n * 37) % 400 + 1;  // varying
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int sel = data[0] & 0x07;
    const int preset = (data[0] >> 3) & 0x07;
    const bool resetHalfway = (data[0] & 0x40) != 0;
    const int repeats = 1 + (data[1] & 0x0F);
    const Bytes stream(data + 2, size - 2);

    // The section readers take any span: feed them the raw stream as one,
    // from an exact copy.
    {
        const std::vector<std::uint8_t> exact(stream.begin(), stream.end());
        (void)tsPMTPID(exact);
        (void)tsVideoPID(exact);
        // The stream reader's parsers take any bytes as a parameter set or header.
        for (auto p : {h264Sps(exact), hevcSps(exact)})
            if (p)
                CHECK(p->width > 0 && p->width <= 16384 && p->height > 0 && p->height <= 16384 && p->fps >= 0 &&
                      p->fps <= 1000);
        if (auto a = adtsHeader(exact)) CHECK(a->sampleRate >= 7350 && a->channels >= 0 && a->channels <= 8);
        if (auto c = aacPceChannels(exact)) CHECK(*c >= 1 && *c <= 8);
        if (auto t = pesPts(exact)) CHECK(*t >= 0 && *t < (std::int64_t{1} << 33));
        CHECK(unescapeNal(exact).size() <= exact.size());
    }

    Hub hub;
    auto drained = hub.subscribe();
    auto stalled = hub.subscribe();
    auto fresh = hub.subscribe();
    // Held until every stream has begun at a key frame: never more than a
    // GOP's worth queued at once when it starts, whatever the bytes.
    auto whole = hub.subscribeWhole();
    preload(*stalled, preset);
    checkLimits(*stalled);

    TsAligner aligner;
    std::size_t reads = 0;
    for (int r = 0; r < repeats; ++r) {
        if (resetHalfway && r == repeats / 2) hub.reset();
        for (std::size_t off = 0; off < stream.size();) {
            const std::size_t n = std::min(readSize(sel, reads++), stream.size() - off);
            const Chunk c = aligner.feed(stream.subspan(off, n));
            off += n;
            CHECK(aligner.pending() < tsPacketSize);
            if (!c) continue;
            CHECK(!c->empty() && c->size() % tsPacketSize == 0);
            for (std::size_t p = 0; p < c->size(); p += tsPacketSize) readPacket(c->data() + p);

            hub.push(c);
            checkLimits(*drained);
            checkLimits(*stalled);
            checkLimits(*fresh);
            checkLimits(*whole);
            CHECK((whole->missing.load() & ~(track::video | track::audio)) == 0);
            checkStreamInfo(hub.streamInfo());
            const std::int64_t pid = hub.pmt(), video = hub.video();
            CHECK(pid >= -1 && pid <= 0x1FFF);
            CHECK(video >= -1 && video <= 0x1FFF);

            // Always drained, so always under its limit: it gets the very
            // chunk that was pushed, and only that.
            Chunk got;
            CHECK(drained->take(got, std::chrono::steady_clock::now(), {}) == ChunkQueue::Pop::chunk);
            CHECK(got == c);
            CHECK(drained->queued.load() == 0);
            CHECK(drained->ch.size() == 0);
        }
    }
    CHECK(drained->lastSkip.load() == 0);
    drainAndCheck(*stalled);
    drainAndCheck(*fresh);
    drainAndCheck(*whole);

    // A subscriber that comes late starts with the current GOP, if any: within
    // its bound, beginning with a PAT, then a PMT.
    auto late = hub.subscribe();
    CHECK(late->queued.load() <= gopByteLimit);
    CHECK(late->lastSkip.load() == 0);
    Chunk first;
    if (late->ch.pop(first, std::chrono::steady_clock::now(), {}, late->queued) == ChunkQueue::Pop::chunk) {
        CHECK(first->size() >= 3 * tsPacketSize);
        CHECK(tsPID(Bytes(first->data(), tsPacketSize)) == 0);
        CHECK(tsPID(Bytes(first->data() + tsPacketSize, tsPacketSize)) >= 0);
    }
    drainAndCheck(*late);
    // One that comes late for every stream: held, or started the same way.
    auto lateWhole = hub.subscribeWhole();
    CHECK(lateWhole->queued.load() <= gopByteLimit);
    if (lateWhole->ch.pop(first, std::chrono::steady_clock::now(), {}, lateWhole->queued) == ChunkQueue::Pop::chunk)
        CHECK(tsPID(Bytes(first->data(), tsPacketSize)) == 0);
    drainAndCheck(*lateWhole);
    return 0;
}
