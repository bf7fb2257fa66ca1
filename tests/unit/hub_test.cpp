#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "media/hub.hpp"
#include "ts_builder.hpp"

using namespace castrel;
using namespace std::chrono_literals;
using tsb::ByteVec;
using tsb::Packet;

namespace {

constexpr std::int64_t kWall = 1'700'000'000'000'000'000;

// A hub whose clocks the test moves by hand.
struct Rig {
    std::chrono::steady_clock::time_point mono{};
    std::int64_t wall = kWall;
    Hub hub{HubClocks{.mono = [this] { return mono; }, .wallNs = [this] { return wall; }}};

    Rig() = default;
    Rig(const Rig&) = delete;

    void learnTables() {
        hub.push(tsb::chunk({tsb::pat({{1, tsb::pmtPID}}), tsb::pmt(tsb::pmtPID, {{tsb::streamAAC, tsb::audioPID},
                                                                                  {tsb::streamH264, tsb::videoPID}})}));
    }
};

std::vector<Chunk> drain(Subscriber& s) {
    std::vector<Chunk> out;
    Chunk c;
    while (s.take(c, std::chrono::steady_clock::now(), {}) == ChunkQueue::Pop::chunk) out.push_back(c);
    return out;
}

std::vector<Packet> packetsOf(const std::vector<Chunk>& cs) {
    std::vector<Packet> out;
    for (const auto& c : cs) {
        for (std::size_t off = 0; off + tsPacketSize <= c->size(); off += tsPacketSize) {
            Packet p;
            std::copy_n(c->begin() + static_cast<std::ptrdiff_t>(off), tsPacketSize, p.begin());
            out.push_back(p);
        }
    }
    return out;
}

std::vector<Packet> onPID(const std::vector<Packet>& ps, std::int64_t pid, bool equal) {
    std::vector<Packet> out;
    for (const auto& p : ps)
        if ((tsPID(p) == pid) == equal) out.push_back(p);
    return out;
}

std::int64_t bytes(std::size_t packets) { return static_cast<std::int64_t>(packets * tsPacketSize); }

const Packet V = tsb::pesData(tsb::videoPID);          // video, PUSI clear
const Packet K = tsb::pesStart(tsb::videoPID, true);   // random-access PES start
const Packet P = tsb::pesStart(tsb::videoPID, false);  // PES start, no adaptation field
const Packet A = tsb::audio(tsb::audioPID);

}  // namespace

// ---- ChunkQueue and the consumer side -------------------------------------------------

TEST(ChunkQueue, KeepsOrderAndRefusesWhenFull) {
    ChunkQueue q(2);
    auto a = tsb::chunk({A}), b = tsb::chunk({V}), c = tsb::chunk({K});
    EXPECT_TRUE(q.tryPush(a));
    EXPECT_TRUE(q.tryPush(b));
    EXPECT_FALSE(q.tryPush(c));
    EXPECT_EQ(q.size(), 2u);
    Chunk out;
    const auto soon = std::chrono::steady_clock::now();
    ASSERT_EQ(q.pop(out, soon, {}), ChunkQueue::Pop::chunk);
    EXPECT_EQ(out, a);
    ASSERT_EQ(q.pop(out, soon, {}), ChunkQueue::Pop::chunk);
    EXPECT_EQ(out, b);
}

TEST(ChunkQueue, PopEndsAtTheDeadline) {
    ChunkQueue q(4);
    Chunk out;
    EXPECT_EQ(q.pop(out, std::chrono::steady_clock::now() - 1s, {}), ChunkQueue::Pop::timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.pop(out, start + 20ms, {}), ChunkQueue::Pop::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(out);
}

TEST(ChunkQueue, PopEndsOnTheStopToken) {
    ChunkQueue q(4);
    Token stop;
    ChunkQueue::Pop result = ChunkQueue::Pop::chunk;
    std::thread waiter([&] {
        Chunk out;
        result = q.pop(out, std::chrono::steady_clock::now() + 1h, stop);
    });
    stop.cancel();
    waiter.join();  // hangs for an hour if the token does not wake the pop
    EXPECT_EQ(result, ChunkQueue::Pop::cancelled);

    // A fired token wins even over a waiting chunk.
    ASSERT_TRUE(q.tryPush(tsb::chunk({A})));
    Chunk out;
    EXPECT_EQ(q.pop(out, std::chrono::steady_clock::now() + 1h, stop), ChunkQueue::Pop::cancelled);
}

TEST(ChunkQueue, PopWakesForAChunkPushedWhileWaiting) {
    ChunkQueue q(4);
    auto c = tsb::chunk({A});
    Chunk got;
    ChunkQueue::Pop result = ChunkQueue::Pop::timeout;
    std::thread waiter([&] { result = q.pop(got, std::chrono::steady_clock::now() + 1h, {}); });
    ASSERT_TRUE(q.tryPush(c));
    waiter.join();
    EXPECT_EQ(result, ChunkQueue::Pop::chunk);
    EXPECT_EQ(got, c);
}

TEST(Sub, TakeLowersQueuedTheMomentTheChunkIsTaken) {
    Rig r;
    auto s = r.hub.subscribe();
    auto c = tsb::chunk(tsb::realisticPackets());
    r.hub.push(c);
    r.hub.push(c);
    EXPECT_EQ(s->queued.load(), 2 * 7520);
    Chunk out;
    ASSERT_EQ(s->take(out, std::chrono::steady_clock::now(), {}), ChunkQueue::Pop::chunk);
    EXPECT_EQ(s->queued.load(), 7520);  // out is still held: queued counts what waits, not what is written
    ASSERT_EQ(s->take(out, std::chrono::steady_clock::now(), {}), ChunkQueue::Pop::chunk);
    EXPECT_EQ(s->queued.load(), 0);
    EXPECT_EQ(s->take(out, std::chrono::steady_clock::now(), {}), ChunkQueue::Pop::timeout);
    EXPECT_EQ(s->queued.load(), 0);
}

// ---- the hub's fields -------------------------------------------------------------

TEST(Hub, StartsEmptyWithoutPIDs) {
    Rig r;
    EXPECT_EQ(r.hub.pmt(), -1);
    EXPECT_EQ(r.hub.video(), -1);
    EXPECT_FALSE(r.hub.isUp());
    EXPECT_FALSE(r.hub.live());
    r.hub.setUp(true);
    EXPECT_TRUE(r.hub.isUp());
    r.hub.setUp(false);
    EXPECT_FALSE(r.hub.isUp());
}

TEST(Hub, TracksTablesPacketByPacket) {
    using namespace tsb;
    const Packet pat1 = pat({{1, 0x1000}});
    const Packet pat2 = pat({{1, 0x1001}});
    const Packet pmtH264 = pmt(0x1000, {{streamAAC, 0x101}, {streamH264, 0x100}});
    const Packet pmtHEVC = pmt(0x1000, {{streamHEVC, 0x102}});
    const Packet pmtAudio = pmt(0x1000, {{streamAAC, 0x101}});
    const Packet patOnlyNetwork = pat({{0, 0x10}});
    const Packet patTable2 = psiPacket(0, patSection({{1, 0x1000}}, 0x02));
    Packet patNoPUSI = pat1;
    patNoPUSI[1] &= ~0x40;
    const Packet pmtOnOtherPID = pmt(0x1001, {{streamHEVC, 0x102}});

    struct Case {
        std::string name;
        std::vector<std::vector<Packet>> chunks;
        std::int64_t pmt, video;
    };
    const std::vector<Case> cases = {
        {"PAT then PMT in one chunk", {{pat1, pmtH264}}, 0x1000, 0x100},
        {"PMT before the PAT is not yet known", {{pmtH264, pat1}}, 0x1000, -1},
        {"latest PMT wins", {{pat1, pmtH264, pmtHEVC}}, 0x1000, 0x102},
        {"audio-only PMT clears the video PID", {{pat1, pmtH264}, {pmtAudio}}, 0x1000, -1},
        {"PAT without programs clears the PMT PID, video stays", {{pat1, pmtH264}, {patOnlyNetwork}}, -1, 0x100},
        {"table_id 2 on PID 0 clears the PMT PID, video stays", {{pat1, pmtH264}, {patTable2}}, -1, 0x100},
        {"a packet without a section changes nothing", {{pat1, pmtH264}, {patNoPUSI}}, 0x1000, 0x100},
        {"new PAT governs later packets of its chunk", {{pat1, pmtH264}, {pat2, pmtOnOtherPID}}, 0x1001, 0x102},
        {"PMT on a PID the PAT did not name is ignored", {{pat1, pmtOnOtherPID}}, 0x1000, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r;
        for (const auto& c : tc.chunks) r.hub.push(tsb::chunk(c));
        EXPECT_EQ(r.hub.pmt(), tc.pmt);
        EXPECT_EQ(r.hub.video(), tc.video);
    }
}

TEST(Hub, LiveWindowIsStrict) {
    Rig r;
    EXPECT_FALSE(r.hub.live()) << "before the first push, even at the zero time point";
    r.mono += 1h;
    r.hub.push(tsb::chunk({A}));  // no subscribers: only liveness and tables
    EXPECT_TRUE(r.hub.live());
    r.mono += liveWindow - 1ns;
    EXPECT_TRUE(r.hub.live());
    r.mono += 1ns;
    EXPECT_FALSE(r.hub.live()) << "exactly 3 s";
    r.hub.push(tsb::chunk({A}));
    EXPECT_TRUE(r.hub.live());
}

TEST(Sub, SlowWindowIsStrict) {
    Subscriber s;
    EXPECT_FALSE(s.slow(kWall));
    EXPECT_FALSE(s.slow()) << "never skipped";
    s.lastSkip = kWall;
    const std::int64_t window = std::chrono::nanoseconds(slowWindow).count();
    EXPECT_TRUE(s.slow(kWall));
    EXPECT_TRUE(s.slow(kWall + window - 1));
    EXPECT_FALSE(s.slow(kWall + window)) << "exactly 10 s";

    Subscriber recent;
    recent.lastSkip =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_TRUE(recent.slow()) << "the wall clock overload";
}

TEST(Hub, SubscribeAndUnsubscribe) {
    Rig r;
    auto a = r.hub.subscribe(), b = r.hub.subscribe();
    EXPECT_NE(a, b);
    auto c = tsb::chunk({A});
    r.hub.push(c);
    r.hub.unsubscribe(a);
    r.hub.unsubscribe(a);  // again: nothing happens
    auto stranger = std::make_shared<Subscriber>();
    r.hub.unsubscribe(stranger);
    r.hub.push(c);
    EXPECT_EQ(drain(*a).size(), 1u) << "the queue is left as it was, not closed";
    EXPECT_EQ(drain(*b).size(), 2u);
    EXPECT_EQ(drain(*stranger).size(), 0u);
}

TEST(Hub, ResetClearsPIDsAndLeavesSubscribersAlone) {
    Rig r;
    r.learnTables();
    auto s = r.hub.subscribe();
    r.hub.setUp(true);
    r.hub.push(tsb::chunk({A}));
    s->skipping = true;
    s->lastSkip = 42;
    r.hub.reset();
    EXPECT_EQ(r.hub.pmt(), -1);
    EXPECT_EQ(r.hub.video(), -1);
    EXPECT_TRUE(r.hub.isUp());
    EXPECT_TRUE(r.hub.live());
    EXPECT_TRUE(s->skipping);
    EXPECT_FALSE(s->wantSkip);
    EXPECT_EQ(s->lastSkip.load(), 42);
    EXPECT_EQ(s->queued.load(), 188);
    EXPECT_EQ(s->ch.size(), 1u);

    // Skipping without a video PID: whole chunks are lost until a PMT is read.
    r.hub.push(tsb::chunk({A, A}));
    EXPECT_EQ(s->ch.size(), 1u);
    EXPECT_EQ(s->lastSkip.load(), kWall);
    r.learnTables();  // its PAT/PMT pass, being no video
    EXPECT_EQ(r.hub.video(), tsb::videoPID);
    EXPECT_EQ(s->ch.size(), 2u);
}

// ---- the drop policy ------------------------------------------------------------------

struct PolicyCase {
    std::string name;
    bool skipping = false, wantSkip = false;
    std::int64_t q = 0;
    // How long the oldest chunk has waited in the queue (none queued: 0).
    std::chrono::milliseconds waited{0};
    bool videoKnown = true;
    std::vector<Packet> pkts;
    enum Out { same, none, copy } out = same;
    std::vector<int> kept;  // for copy: indices of the packets that pass
    bool endSkipping = false, endWantSkip = false;
    bool stamped = false;  // lastSkip set
};

std::vector<PolicyCase> policyCases() {
    using O = PolicyCase;
    std::vector<PolicyCase> c;
    auto over = [](std::size_t n) { return passLimit - bytes(n) + 1; };  // q that crosses with n packets

    c.push_back({.name = "normal under the limit passes the very buffer", .q = 0, .pkts = {A, V, K, V, A}});
    c.push_back({.name = "normal at exactly the limit passes", .q = passLimit - bytes(5), .pkts = {A, V, K, V, A}});
    c.push_back({.name = "3 MiB - 188 and a 188-byte chunk passes", .q = passLimit - 188, .pkts = {A}});
    // The same limits in time: a slow link's queue is old long before it is large.
    c.push_back({.name = "oldest chunk just younger than the pass age passes",
                 .q = 188,
                 .waited = passAge - 1ms,
                 .pkts = {A, V, K, V, A}});
    c.push_back({.name = "oldest chunk at the pass age filters, few bytes queued",
                 .q = 188,
                 .waited = passAge,
                 .pkts = {A, V, V, K, V, A},
                 .out = O::copy,
                 .kept = {0, 1, 2, 5},
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "skipping, few bytes but not below the resume age: does not resume",
                 .skipping = true,
                 .q = 188,
                 .waited = resumeAge,
                 .pkts = {V, A, K, V, A},
                 .out = O::copy,
                 .kept = {1, 4},
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "skipping below both resume limits resumes at a random-access PES start",
                 .skipping = true,
                 .q = resumeLimit - 1,
                 .waited = resumeAge - 1ms,
                 .pkts = {V, A, K, V, A},
                 .out = O::copy,
                 .kept = {1, 2, 3, 4},
                 .stamped = true});
    c.push_back({.name = "one byte more filters even without video",
                 .q = passLimit - 187,
                 .pkts = {A},
                 .out = O::copy,
                 .kept = {0},
                 .endWantSkip = true,
                 .stamped = true});
    c.push_back({.name = "crossing arms; the PES in progress ends, dropping starts at the next PUSI",
                 .q = over(6),
                 .pkts = {A, V, V, K, V, A},
                 .out = O::copy,
                 .kept = {0, 1, 2, 5},
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "armed, chunk without video PUSI keeps all video and stays armed",
                 .wantSkip = true,
                 .q = over(4),
                 .pkts = {V, A, V, V},
                 .out = O::copy,
                 .kept = {0, 1, 2, 3},
                 .endWantSkip = true,
                 .stamped = true});
    c.push_back({.name = "armed under the limit passes the very buffer and stays armed",
                 .wantSkip = true,
                 .q = 0,
                 .pkts = {A, K, V},
                 .endWantSkip = true});
    c.push_back({.name = "armed, a PES start without random access starts skipping",
                 .wantSkip = true,
                 .q = over(4),
                 .pkts = {V, P, V, A},
                 .out = O::copy,
                 .kept = {0, 3},
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "skipping below 2 MiB resumes at a random-access PES start",
                 .skipping = true,
                 .q = resumeLimit - 1,
                 .pkts = {V, A, K, V, A},
                 .out = O::copy,
                 .kept = {1, 2, 3, 4},
                 .stamped = true});
    c.push_back({.name = "skipping at exactly 2 MiB does not resume",
                 .skipping = true,
                 .q = resumeLimit,
                 .pkts = {V, A, K, V, A},
                 .out = O::copy,
                 .kept = {1, 4},
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "skipping: a PES start without adaptation field does not resume",
                 .skipping = true,
                 .q = 0,
                 .pkts = {P, V, A},
                 .out = O::copy,
                 .kept = {2},
                 .endSkipping = true,
                 .stamped = true});
    {
        Packet noRAI = tsb::packet({.pid = tsb::videoPID, .pusi = true, .afc = 3, .afLength = 1});
        Packet raiNoPUSI = tsb::packet({.pid = tsb::videoPID, .afc = 3, .afLength = 1, .randomAccess = true});
        c.push_back({.name = "skipping: neither a start without the flag nor the flag without a start resumes",
                     .skipping = true,
                     .q = 0,
                     .pkts = {noRAI, raiNoPUSI, A},
                     .out = O::copy,
                     .kept = {2},
                     .endSkipping = true,
                     .stamped = true});
    }
    c.push_back({.name = "skipping, video without PUSI: still skipping, not armed again",
                 .skipping = true,
                 .q = over(2),
                 .pkts = {V, A},
                 .out = O::copy,
                 .kept = {1},
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "skipping with every packet video yields nothing",
                 .skipping = true,
                 .q = 0,
                 .pkts = {V, P, V},
                 .out = O::none,
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "skipping without a video PID drops the whole chunk",
                 .skipping = true,
                 .q = 0,
                 .videoKnown = false,
                 .pkts = {A, K, A},
                 .out = O::none,
                 .endSkipping = true,
                 .stamped = true});
    c.push_back({.name = "over the limit without a video PID drops the whole chunk, state unchanged",
                 .q = over(2),
                 .videoKnown = false,
                 .pkts = {A, A},
                 .out = O::none,
                 .stamped = true});
    c.push_back({.name = "armed without a video PID stays armed",
                 .wantSkip = true,
                 .q = over(2),
                 .videoKnown = false,
                 .pkts = {A, V},
                 .out = O::none,
                 .endWantSkip = true,
                 .stamped = true});
    {
        // A chunk big enough to cross 3 MiB from below 2 MiB: the PUSI that
        // starts skipping also passes the resume test and goes through.
        std::vector<Packet> big{K};
        big.insert(big.end(), 5599, A);
        std::vector<int> all(big.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
        c.push_back({.name = "arming and resuming on the same key packet",
                     .q = resumeLimit - 188,
                     .pkts = big,
                     .out = O::copy,
                     .kept = all,
                     .stamped = true});
    }
    return c;
}

TEST(HubPolicy, StateTable) {
    for (const auto& tc : policyCases()) {
        SCOPED_TRACE(tc.name);
        Rig r;
        if (tc.videoKnown) r.learnTables();
        auto s = r.hub.subscribe();
        s->skipping = tc.skipping;
        s->wantSkip = tc.wantSkip;
        s->sending(r.mono - 24h);
        // One chunk waiting since `waited` ago, then the bytes as the case says.
        const bool aged = tc.waited.count() > 0;
        if (aged) {
            ASSERT_TRUE(s->ch.tryPush(tsb::chunk({A}), s->queued, r.mono - tc.waited));
        }
        s->queued = tc.q;

        auto in = tsb::chunk(tc.pkts);
        r.hub.push(in);

        auto got = drain(*s);
        if (aged) got.erase(got.begin());
        EXPECT_EQ(s->queued.load(), tc.q - (aged ? bytes(1) : 0));
        switch (tc.out) {
            case PolicyCase::same:
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0], in) << "the pushed buffer itself";
                break;
            case PolicyCase::none:
                EXPECT_TRUE(got.empty());
                break;
            case PolicyCase::copy: {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_NE(got[0].get(), in.get()) << "a private copy";
                std::vector<Packet> want;
                for (int i : tc.kept) want.push_back(tc.pkts[static_cast<std::size_t>(i)]);
                EXPECT_TRUE(packetsOf(got) == want);
                EXPECT_EQ(got[0]->size(), bytes(want.size()));
                break;
            }
        }
        EXPECT_EQ(s->skipping, tc.endSkipping);
        EXPECT_EQ(s->wantSkip, tc.endWantSkip);
        EXPECT_EQ(s->lastSkip.load(), tc.stamped ? kWall : 0);
        EXPECT_EQ(s->slow(kWall), tc.stamped);
        EXPECT_EQ(*in, tsb::concat(tc.pkts)) << "the pushed chunk is never modified";
    }
}

// A stalled subscriber's memory must follow its queued bytes: a copy sized
// for the whole chunk would hold several times the 12 MiB limit.
TEST(HubPolicy, FilteredCopyHoldsNoMoreThanItsPackets) {
    Rig r;
    r.learnTables();
    auto s = r.hub.subscribe();
    s->queued = passLimit;
    auto in = tsb::chunk(tsb::realisticPackets());
    r.hub.push(in);
    auto got = drain(*s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0]->size(), in->size());
    EXPECT_EQ(got[0]->capacity(), got[0]->size());
}

// The counts behind the page's share of video dropped: every video packet
// offered, and those filtered out or lost with a refused chunk.
TEST(HubPolicy, CountsVideoSeenAndDropped) {
    struct Case {
        std::string name;
        bool skipping;
        std::int64_t q;
        std::int64_t seen, dropped;
    };
    for (const auto& tc : {Case{"passing", false, 0, 3, 0}, Case{"skipping: the non-key video goes", true, 0, 3, 2},
                           Case{"refused at the byte limit: all of it", true, queueByteLimit - 1, 3, 3}}) {
        SCOPED_TRACE(tc.name);
        Rig r;
        r.learnTables();
        auto s = r.hub.subscribe();
        s->skipping = tc.skipping;
        s->queued = tc.q;
        r.hub.push(tsb::chunk({P, A, V, K, A}));  // K ends skipping only under 2 MiB
        EXPECT_EQ(s->videoSeen.load(), tc.seen);
        EXPECT_EQ(s->videoDropped.load(), tc.dropped);
    }
}

// ---- queue limits ---------------------------------------------------------------

TEST(HubLimits, TwelveMiBBoundaryIsInclusive) {
    struct Case {
        std::string name;
        std::int64_t q;
        bool queued;
    };
    const std::int64_t len = bytes(2);  // what the filter keeps of {A, V, A} while skipping
    for (const auto& tc : {Case{"exactly 12 MiB is queued", queueByteLimit - len, true},
                           Case{"one byte more is not", queueByteLimit - len + 1, false}}) {
        SCOPED_TRACE(tc.name);
        Rig r;
        r.learnTables();
        auto s = r.hub.subscribe();
        s->skipping = true;
        s->queued = tc.q;
        r.hub.push(tsb::chunk({A, V, A}));
        EXPECT_EQ(s->ch.size(), tc.queued ? 1u : 0u);
        EXPECT_EQ(s->queued.load(), tc.queued ? queueByteLimit : tc.q);
        EXPECT_LE(s->queued.load(), queueByteLimit);
        EXPECT_EQ(s->lastSkip.load(), kWall) << "the filter ran either way";
    }

    // The byte limit alone, on a subscriber the filter left untouched.
    Rig r;
    r.learnTables();
    auto s = r.hub.subscribe();
    s->skipping = true;
    s->queued = queueByteLimit - 100;
    r.hub.push(tsb::chunk({V}));  // filtered to nothing: no enqueue attempted
    EXPECT_EQ(s->queued.load(), queueByteLimit - 100);
}

TEST(HubLimits, The8193rdChunkIsDroppedForTheStalledOnly) {
    Rig r;
    auto stalled = r.hub.subscribe();
    auto drained = r.hub.subscribe();
    auto c = tsb::chunk({A});
    std::size_t received = 0;
    for (std::size_t i = 0; i < queueCapacity; ++i) {
        r.hub.push(c);
        received += drain(*drained).size();
    }
    EXPECT_EQ(stalled->ch.size(), queueCapacity);
    EXPECT_EQ(stalled->lastSkip.load(), 0);
    const std::int64_t before = stalled->queued.load();
    EXPECT_EQ(before, bytes(queueCapacity));

    r.wall += 5;
    r.hub.push(c);
    received += drain(*drained).size();
    EXPECT_EQ(stalled->ch.size(), queueCapacity);
    EXPECT_EQ(stalled->queued.load(), before) << "a refused chunk is not counted";
    EXPECT_EQ(stalled->lastSkip.load(), kWall + 5);
    EXPECT_EQ(received, queueCapacity + 1);
    EXPECT_EQ(drained->lastSkip.load(), 0);
}

// ---- isolation ---------------------------------------------------------------------

// One subscriber is never drained, another is drained by a consumer thread.
// The producer stays a bounded number of chunks ahead of that consumer (well
// under its pass-through limit), so the drained one must get every chunk, the
// very buffers pushed, while the stalled one loses video and keeps its audio.
TEST(HubIsolation, StalledSubscriberDoesNotHurtTheDrainedOne) {
    Hub hub;
    auto stalled = hub.subscribe();
    auto drained = hub.subscribe();

    constexpr int total = 1200;
    constexpr int maxAhead = 64;  // 64 * 7520 bytes, far below 3 MiB
    std::vector<Chunk> pushed;
    for (int i = 0; i < total; ++i) pushed.push_back(tsb::chunk(tsb::realisticPackets()));

    std::mutex m;
    std::condition_variable cv;
    int consumed = 0;
    std::vector<Chunk> got;
    Token stopConsumer;
    std::jthread consumer([&] {
        Chunk c;
        while (true) {
            const auto r = drained->take(c, std::chrono::steady_clock::now() + 1s, stopConsumer);
            if (r == ChunkQueue::Pop::cancelled) return;
            if (r != ChunkQueue::Pop::chunk) continue;
            std::lock_guard lk(m);
            got.push_back(c);
            ++consumed;
            cv.notify_all();
        }
    });

    // The state handler's reads, concurrently with push and take.
    std::jthread watcher([&](std::stop_token st) {
        while (!st.stop_requested()) {
            (void)hub.live();
            (void)hub.isUp();
            (void)stalled->slow();
            (void)drained->slow();
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < total; ++i) {
        {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return i - consumed < maxAhead; });
        }
        hub.push(pushed[static_cast<std::size_t>(i)]);
    }
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return consumed == total; }));
    }
    stopConsumer.cancel();
    consumer.join();
    watcher.request_stop();
    watcher.join();

    ASSERT_EQ(got.size(), pushed.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], pushed[i]) << "chunk " << i;
    EXPECT_FALSE(drained->slow());
    EXPECT_EQ(drained->queued.load(), 0);

    const auto stalledPkts = packetsOf(drain(*stalled));
    std::vector<Chunk> all(pushed.begin(), pushed.end());
    const auto inPkts = packetsOf(all);
    EXPECT_TRUE(onPID(stalledPkts, tsb::videoPID, false) == onPID(inPkts, tsb::videoPID, false))
        << "every audio, PAT and PMT packet, in order";
    // Dropping starts with the first chunk that would cross 3 MiB; that chunk
    // opens with a video PES start, so nothing of its video gets through.
    const std::size_t passing = static_cast<std::size_t>(passLimit / 7520);
    const auto stalledVideo = onPID(stalledPkts, tsb::videoPID, true);
    const auto inVideo = onPID(inPkts, tsb::videoPID, true);
    ASSERT_LT(passing, static_cast<std::size_t>(total));
    EXPECT_EQ(stalledVideo.size(), passing * 34);
    EXPECT_TRUE(std::equal(stalledVideo.begin(), stalledVideo.end(), inVideo.begin()));
    EXPECT_TRUE(stalled->slow());
    EXPECT_TRUE(stalled->skipping);
}

// A link too slow for the stream, by the clock: the queue is small but old.
// Its video goes from the first PES start once the oldest chunk has waited
// the pass age; audio all stays; it comes back at a key frame only once the
// queue is younger than the resume age.
TEST(HubPolicy, AnOldQueueDropsVideoByTimeAndResumesAtAKeyFrameWhenYoung) {
    Rig r;
    r.learnTables();
    auto s = r.hub.subscribe();
    s->sending(r.mono - 1h);
    drain(*s);
    // 25 frames a second, a key frame every second; far below any byte limit.
    const auto frame = 40ms;
    auto pushFrame = [&](int i) {
        r.hub.push(tsb::chunk({i % 25 == 0 ? K : P, V, A}));
        r.mono += frame;
    };
    int i = 0;
    for (; r.mono - std::chrono::steady_clock::time_point{} < passAge; ++i) pushFrame(i);
    EXPECT_FALSE(s->skipping);
    EXPECT_EQ(s->videoDropped.load(), 0);
    EXPECT_LT(s->queued.load(), bytes(200));

    pushFrame(i++);
    EXPECT_TRUE(s->skipping) << "the pass age went by";
    EXPECT_TRUE(s->slow(kWall));
    const auto before = packetsOf(drain(*s));

    // Drained (the link caught up): resumes at the next key frame, not before.
    std::vector<Packet> after;
    int resumedAt = -1;
    for (int n = 0; n < 30; ++n, ++i) {
        pushFrame(i);
        if (resumedAt < 0 && !s->skipping) resumedAt = i;
        for (const auto& p : packetsOf(drain(*s))) after.push_back(p);
    }
    EXPECT_EQ(resumedAt % 25, 0) << resumedAt;
    EXPECT_EQ(onPID(before, tsb::audioPID, true).size() + onPID(after, tsb::audioPID, true).size(),
              static_cast<std::size_t>(i))
        << "every audio packet";
    const auto video = onPID(after, tsb::videoPID, true);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(tsKeyStart(video.front())) << "video comes back at a key frame";
}

// A write blocked on a slow link holds what it took: those chunks still
// wait, and the queue behind them is young. The age counts from the oldest
// of both, until the write is done.
TEST(HubPolicy, ChunksTakenButNotYetWrittenStillCountAsWaiting) {
    Rig r;
    r.mono += 1h;  // a stamp of 0 means none taken
    r.learnTables();
    auto s = r.hub.subscribe();
    s->sending(r.mono - 1h);
    drain(*s);
    r.hub.push(tsb::chunk({K, V}));
    std::vector<Chunk> batch;
    ASSERT_EQ(s->takeAll(batch, std::chrono::steady_clock::now(), {}), ChunkQueue::Pop::chunk);
    ASSERT_EQ(batch.size(), 1u);
    r.mono += passAge - 1ms;
    r.hub.push(tsb::chunk({P, V, A}));
    EXPECT_FALSE(s->skipping) << "younger than the pass age";
    r.mono += 1ms;
    r.hub.push(tsb::chunk({P, V, A}));
    EXPECT_TRUE(s->skipping) << "the taken chunk has waited the pass age";

    // Written: only the queue counts again, and it is young.
    s->written();
    drain(*s);
    r.hub.push(tsb::chunk({K, V, A}));
    EXPECT_FALSE(s->skipping);
}

// Until its child sends, a subscriber is connecting: however long that
// takes, its queue's age does not count; from then on it counts from the
// moment sending began, not from when the oldest chunk came.
TEST(HubPolicy, TheAgeCountsOnlyOnceTheChildSends) {
    Rig r;
    r.mono += 1h;
    r.learnTables();
    auto s = r.hub.subscribe();
    r.hub.push(tsb::chunk({K, V}));
    r.mono += passAge * 3;  // a slow handshake
    r.hub.push(tsb::chunk({P, V, A}));
    EXPECT_FALSE(s->skipping);
    EXPECT_EQ(s->videoDropped.load(), 0);

    s->sending(r.mono);
    r.mono += passAge - 1ms;
    r.hub.push(tsb::chunk({P, V, A}));
    EXPECT_FALSE(s->skipping) << "sending for less than the pass age";
    r.mono += 1ms;
    r.hub.push(tsb::chunk({P, V, A}));
    EXPECT_TRUE(s->skipping) << "still behind a pass age after sending began";
}

// Behind live: the time since its first media was live, less the media time
// its child has sent out.
TEST(Sub, BehindIsTheTimeSinceItsMediaStartLessWhatWasSent) {
    const std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    struct Case {
        const char* name;
        std::chrono::milliseconds startedAgo;  // 0: nothing written yet
        std::chrono::microseconds sent;
        std::chrono::milliseconds quiet;  // no input for this long
        double behind;
    };
    for (const auto& c :
         {Case{"nothing written yet", 0ms, 0us, 0ms, 0}, Case{"keeping up", 10000ms, 9800000us, 0ms, 0.2},
          Case{"a minute late", 120000ms, 60000000us, 0ms, 60}, Case{"ahead counts as live", 1000ms, 1500000us, 0ms, 0},
          Case{"OBS stopped, all of it sent", 10000ms, 7500000us, 2500ms, 0},
          Case{"OBS stopped, late before", 10000ms, 4000000us, 2500ms, 3.5}}) {
        SCOPED_TRACE(c.name);
        Subscriber s;
        if (c.startedAgo.count() > 0)
            s.mediaStartNs = std::chrono::nanoseconds((now - c.startedAgo).time_since_epoch()).count();
        EXPECT_NEAR(s.behind(c.sent, now, c.quiet), c.behind, 1e-9);
    }
}

// A new subscriber's media starts where its GOP does, however long that has
// waited in the hub; the GOP itself counts as just queued, so it passes.
TEST(HubGop, ANewSubscribersMediaStartsAtItsGopAndItsQueueIsYoung) {
    Rig r;
    r.learnTables();
    r.mono += 1h;
    const auto keyAt = r.mono;
    r.hub.push(tsb::chunk({K, V}));
    r.mono += passAge * 2;
    r.hub.push(tsb::chunk({P, V}));
    auto s = r.hub.subscribe();
    EXPECT_EQ(s->mediaStartNs.load(), std::chrono::nanoseconds(keyAt.time_since_epoch()).count());
    r.hub.push(tsb::chunk({P, V, A}));
    EXPECT_FALSE(s->skipping);
    EXPECT_EQ(s->videoDropped.load(), 0);
    EXPECT_EQ(s->ch.size(), 3u);
}

// ---- the current GOP for a new subscriber ----------------------------------------

namespace {

const Packet PAT = tsb::pat({{1, tsb::pmtPID}});
const Packet PMT = tsb::pmt(tsb::pmtPID, {{tsb::streamAAC, tsb::audioPID}, {tsb::streamH264, tsb::videoPID}});

}  // namespace

TEST(HubGop, ANewSubscriberStartsWithTheTablesThenTheStreamFromTheLatestKeyFrame) {
    Rig r;
    r.hub.push(tsb::chunk({PAT, PMT, A}));
    r.hub.push(tsb::chunk({K, V, A}));  // an older GOP
    const Chunk keyed = tsb::chunk({V, A, K, V});
    const Chunk next = tsb::chunk({A, P, V, PAT, PMT});
    const Chunk last = tsb::chunk({V, A});
    for (const Chunk& c : {keyed, next, last}) r.hub.push(c);

    auto s = r.hub.subscribe();
    EXPECT_EQ(s->queued.load(), bytes(2 + 2 + 5 + 2));
    EXPECT_FALSE(s->slow());
    const auto got = drain(*s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(packetsOf({got[0]}), (std::vector<Packet>{PAT, PMT, K, V}));
    EXPECT_EQ(got[1], next);  // shared, not copied
    EXPECT_EQ(got[2], last);

    // From then on it gets what is pushed, like any subscriber.
    const Chunk after = tsb::chunk({A});
    r.hub.push(after);
    EXPECT_EQ(drain(*s), std::vector<Chunk>{after});
}

TEST(HubGop, NoGopWithoutBothTablesBeforeItsKeyFrame) {
    Rig r;
    r.hub.push(tsb::chunk({PAT}));
    // No PMT yet, so no video PID: the key frame is not known for one.
    r.hub.push(tsb::chunk({K, V}));
    EXPECT_EQ(r.hub.subscribe()->ch.size(), 0u);
    r.hub.push(tsb::chunk({PMT, A, K, V}));
    EXPECT_EQ(packetsOf(drain(*r.hub.subscribe())), (std::vector<Packet>{PAT, PMT, K, V}));
}

// A GOP over either bound is not kept: new subscribers wait for the next key
// frame, as they did without one. The bound keeps a new subscriber's start
// below the resume limit: it is never slow for it.
TEST(HubGop, AGopTooLargeOrTooLongIsDroppedUntilTheNextKeyFrame) {
    for (bool tooLong : {false, true}) {
        SCOPED_TRACE(tooLong ? "too long" : "too large");
        Rig r;
        r.learnTables();
        r.hub.push(tsb::chunk({K}));
        const std::size_t perChunk = 1000;
        const std::vector<Packet> video(perChunk, V);
        std::int64_t held = bytes(3);
        while (true) {
            const auto len = tooLong ? bytes(1) : bytes(perChunk);
            if (tooLong ? r.mono - std::chrono::steady_clock::time_point{} >= gopTimeLimit : held + len > gopByteLimit)
                break;
            r.hub.push(tooLong ? tsb::chunk({V}) : tsb::chunk(video));
            held += len;
            if (tooLong) r.mono += 100ms;
        }
        auto within = r.hub.subscribe();
        EXPECT_EQ(within->queued.load(), held);
        EXPECT_LE(within->queued.load(), gopByteLimit);
        EXPECT_LT(gopByteLimit, resumeLimit + 1);

        if (tooLong) r.mono += 1ms;
        const Chunk over = tooLong ? tsb::chunk({V}) : tsb::chunk(video);
        r.hub.push(over);
        EXPECT_EQ(r.hub.subscribe()->ch.size(), 0u);
        // The subscriber that started with the whole GOP takes the next chunk
        // as it is: neither slow nor skipping for what it started with.
        EXPECT_EQ(within->queued.load(), held + static_cast<std::int64_t>(over->size()));
        EXPECT_EQ(within->lastSkip.load(), 0);
        EXPECT_FALSE(within->slow());
        r.hub.push(tsb::chunk({A}));
        EXPECT_EQ(r.hub.subscribe()->ch.size(), 0u);
        r.hub.push(tsb::chunk({K}));
        EXPECT_EQ(r.hub.subscribe()->ch.size(), 1u);
    }
}

TEST(HubGop, AResetForgetsTheGopAndTheTables) {
    Rig r;
    r.learnTables();
    r.hub.push(tsb::chunk({K, V}));
    r.hub.reset();
    EXPECT_EQ(r.hub.subscribe()->ch.size(), 0u);
    // The new stream's key frame before its tables starts no GOP either.
    r.hub.push(tsb::chunk({K, V}));
    EXPECT_EQ(r.hub.subscribe()->ch.size(), 0u);
}

TEST(Hub, ANewIngestShowsNothingOfTheOldStreamBeforeItsOwnComes) {
    Rig r;
    r.learnTables();
    r.hub.push(tsb::chunk({K, A}));
    EXPECT_EQ(r.hub.streamInfo().videoCodec, "h264");
    EXPECT_EQ(r.hub.streamInfo().audioCodec, "aac");
    r.hub.reset();
    // Still live for a moment: the state would show the old stream's facts.
    EXPECT_TRUE(r.hub.live());
    const StreamInfo fresh = r.hub.streamInfo();
    EXPECT_EQ(fresh.videoCodec, "");
    EXPECT_EQ(fresh.audioCodec, "");
    EXPECT_FALSE(fresh.videoKbps || fresh.audioKbps);
}

// ---- waiting for the input --------------------------------------------------------

TEST(HubWaitLive, ThePushThatBringsTheInputUpWakesTheWaiter) {
    Rig r;
    std::future<void> woke =
        std::async(std::launch::async, [&] { r.hub.waitLive(Token(), std::chrono::steady_clock::now() + 1h); });
    r.hub.push(tsb::chunk({A}));
    EXPECT_EQ(woke.wait_for(30s), std::future_status::ready);
    // Already live: returns at once.
    r.hub.waitLive(Token(), std::chrono::steady_clock::now() + 1h);
}

TEST(HubWaitLive, EndsOnTheTokenOrTheDeadline) {
    Rig r;
    Token token;
    std::future<void> woke =
        std::async(std::launch::async, [&] { r.hub.waitLive(token, std::chrono::steady_clock::now() + 1h); });
    token.cancel();
    EXPECT_EQ(woke.wait_for(30s), std::future_status::ready);
    r.hub.waitLive(Token(), std::chrono::steady_clock::now() + 1ms);
    EXPECT_FALSE(r.hub.live());
}

// ---- a first delivery with every stream ------------------------------------------

namespace {

constexpr std::int64_t k90 = 90000;
int vcc = 0;
Packet picture(double at, bool key) {
    const auto t = static_cast<std::int64_t>(at * k90);
    return tsb::pesPackets(tsb::videoPID, tsb::timedPesHeader(0xE0, t + 3000, t), key, vcc).front();
}
int acc = 0;
Packet sound(double at) {
    const auto t = static_cast<std::int64_t>(at * k90);
    return tsb::pesPackets(tsb::audioPID, tsb::timedPesHeader(0xC0, t), false, acc).front();
}
const Packet PMTVideo = tsb::pmt(tsb::pmtPID, {{tsb::streamH264, tsb::videoPID}});
const Packet PMTAudio = tsb::pmt(tsb::pmtPID, {{tsb::streamAAC, tsb::audioPID}});

}  // namespace

// A subscriber that will start a relay child: what its child is given first,
// pushed one chunk at a time (ms after the last), and what it started without.
TEST(HubStart, TheFirstDeliveryWaitsForEveryStreamAtAKeyFrameWithinTheProbe) {
    struct Step {
        int afterMs;
        std::vector<Packet> packets;
    };
    struct Case {
        const char* what;
        std::vector<Step> before;  // pushed before it subscribes
        std::vector<Step> after;   // the last one releases it; none before does
        std::vector<Packet> first;
        int missing;
    };
    const Packet K0 = picture(0, true), P02 = picture(0.2, false), P06 = picture(0.6, false), P10 = picture(1.0, false),
                 P19 = picture(1.9, false), K20 = picture(2.0, true), K40 = picture(4.0, true);
    // Sound stamped at its own time, written late as the TS muxer does.
    const Packet A0 = sound(0), A04 = sound(0.4), A06 = sound(0.6), A20 = sound(2.0);
    const std::vector<Case> cases = {
        {"audio with the video: at once, from the kept key frame",
         {{0, {PAT, PMT, K0, A0}}},
         {},
         {PAT, PMT, K0, A0},
         0},
        {"audio 0.4 s late, written after 0.6 s of video: from that key frame",
         {{0, {PAT, PMT, K0}}},
         {{600, {P06, A04}}},
         {PAT, PMT, K0},
         0},
        {"audio 0.6 s late: from the next key frame",
         {{0, {PAT, PMT, K0}}},
         {{600, {P06, A06}}, {1400, {K20, A20}}},
         {PAT, PMT, K20, A20},
         0},
        {"audio never comes: without it after 2 s",
         {{0, {PAT, PMT, K0}}},
         {{1000, {P10}}, {900, {P19}}, {100, {K20}}},
         {PAT, PMT, K20},
         track::audio},
        {"audio late, no key frame within 5 s: the kept GOP",
         {{0, {PAT, PMT, K0}}},
         {{600, {P06, A06}}, {4400, {K40}}},
         {PAT, PMT, K40},
         0},
        {"audio stamped with the key frame, written 0.2 s after it",
         {{0, {PAT, PMT, K0}}},
         {{200, {P02, A0}}},
         {PAT, PMT, K0},
         0},
        {"video alone", {{0, {PAT, PMTVideo, K0}}}, {}, {PAT, PMTVideo, K0}, 0},
        {"no PMT yet: at once, as any subscriber", {}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.mono += 1h;
        auto push = [&](const Step& s) {
            r.mono += std::chrono::milliseconds(s.afterMs);
            r.hub.push(tsb::chunk(s.packets));
        };
        for (const Step& s : c.before) push(s);
        auto sub = r.hub.subscribeWhole();
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(sub->ch.size(), 0u) << "before step " << i;
            push(c.after[i]);
        }
        auto got = packetsOf(drain(*sub));
        got.resize(std::min(got.size(), c.first.size()));
        EXPECT_EQ(got, c.first);
        EXPECT_EQ(sub->missing.load(), c.missing);
        // Started: what comes next goes to it as to any subscriber.
        r.hub.push(tsb::chunk({A}));
        EXPECT_EQ(packetsOf(drain(*sub)), std::vector<Packet>{A});
    }
}

// Audio alone has no key frame to wait for; a PMT's change starts the wait anew.
TEST(HubStart, AudioAloneStartsAtOnceAndANewPmtIsWaitedForAgain) {
    Rig r;
    r.hub.push(tsb::chunk({PAT, PMTAudio, A}));
    auto sub = r.hub.subscribeWhole();
    r.hub.push(tsb::chunk({A}));
    EXPECT_EQ(packetsOf(drain(*sub)), std::vector<Packet>{A});

    r.hub.push(tsb::chunk({PAT, PMT, picture(0, true)}));
    auto next = r.hub.subscribeWhole();
    r.hub.push(tsb::chunk({A}));
    EXPECT_EQ(next->ch.size(), 2u);  // audio 0 s after its key frame: from there, and the audio
    r.hub.reset();
    r.hub.push(tsb::chunk({PAT, PMT, picture(0, true)}));
    EXPECT_EQ(r.hub.subscribeWhole()->ch.size(), 0u);  // a new ingest: its audio not seen yet
}

// Intra refresh: the only IDR, with the parameter sets, is long gone when a
// subscriber starts at a recovery point; its first picture gets the latest
// sets put in front, once for every subscriber. A GOP that starts at an IDR
// carrying them is passed as it came.
TEST(HubGop, ARecoveryPointGetsTheLatestParameterSetsInFront) {
    const ByteVec aud = {0, 0, 0, 1, 0x09, 0xF0};
    const ByteVec sets = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
    auto picture = [&](std::int64_t pts, bool idr, bool flagged, int& cc) {
        ByteVec pes = tsb::timedPesHeader(0xE0, pts);
        pes.insert(pes.end(), aud.begin(), aud.end());
        if (idr) pes.insert(pes.end(), sets.begin(), sets.end());
        pes.insert(pes.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88});
        pes.resize(pes.size() + 400, 0xAA);
        return tsb::pesPackets(tsb::videoPID, pes, flagged, cc);
    };
    auto videoPayload = [](const std::vector<Packet>& ps) {
        ByteVec out;
        for (const auto& p : onPID(ps, tsb::videoPID, true)) {
            const auto b = tsPayload(p);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    Rig r;
    r.learnTables();
    int cc = 0;
    const auto idr = picture(9000, true, true, cc);
    r.hub.push(tsb::chunk(idr));
    const auto atIdr = packetsOf(drain(*r.hub.subscribe()));
    EXPECT_EQ(onPID(atIdr, tsb::videoPID, true), idr);  // untouched

    r.hub.push(tsb::chunk(picture(12000, false, false, cc)));
    const auto recovery = picture(15000, false, true, cc);
    r.hub.push(tsb::chunk(recovery));
    auto first = r.hub.subscribe(), second = r.hub.subscribe();
    const auto got = drain(*first);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got, drain(*second));  // made once
    const ByteVec es = videoPayload(packetsOf(got));
    const ByteVec plain = videoPayload(recovery);
    const std::size_t header = 9 + plain[8];
    ByteVec want(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(header + aud.size()));
    want.insert(want.end(), sets.begin(), sets.end());
    want.insert(want.end(), plain.begin() + static_cast<std::ptrdiff_t>(header + aud.size()), plain.end());
    EXPECT_EQ(es, want);
}
