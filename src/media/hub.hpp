// The fan-out hub: every chunk of the ingest goes to every subscriber through
// its own bounded queue, under a per-subscriber drop policy. push never waits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "media/lag.hpp"
#include "media/stream_info.hpp"
#include "media/ts.hpp"
#include "support/thread_safety.hpp"
#include "support/token.hpp"

namespace castrel {

constexpr std::int64_t passLimit = 3 * 1024 * 1024;    // pass-through
constexpr std::int64_t resumeLimit = 2 * 1024 * 1024;  // skipping may end below it
// The same limits in time, on how long the oldest chunk of a subscriber's
// queue has waited: a slow connection's queue reaches them long before the
// bytes (a 1 Mbit/s link drains 3 MiB in 25 s), and what a viewer sees late
// is time, not bytes. The byte limits stay as upper bounds.
constexpr std::chrono::milliseconds passAge{1000};
constexpr std::chrono::milliseconds resumeAge{500};
constexpr std::int64_t queueByteLimit = 12 * 1024 * 1024;
constexpr std::size_t queueCapacity = 8192;  // chunks
constexpr std::chrono::seconds liveWindow{3};
constexpr std::chrono::seconds slowWindow{10};
// A queue whose oldest chunk has waited less than this, with nothing dropped
// for calmAfter, is not holding its destination back (then even a full
// socket has long drained).
constexpr std::chrono::milliseconds freeAge{250};
constexpr std::chrono::seconds calmAfter{5};
// The current GOP a new subscriber starts with: kept while it stays within
// both bounds. Below the resume limit, so that it never starts out skipping.
constexpr std::int64_t gopByteLimit = 2 * 1024 * 1024;
constexpr std::chrono::seconds gopTimeLimit{5};
// How long a new subscriber's first delivery waits for a stream the PMT names
// that has not begun; then it starts without it.
constexpr std::chrono::seconds streamWaitLimit{2};
// A key frame is a start for every stream when each begins less than this
// after it, by its own time: the relay child's probe reads 0.5 s of it.
// Audio 0.4 s late was found, 0.6 s was not.
constexpr std::int64_t startProbeWindow90k = 45000;  // 0.5 s

// The streams of a PMT, as bits.
namespace track {
inline constexpr int video = 1;
inline constexpr int audio = 2;
}  // namespace track

// Bounded single-producer single-consumer queue of chunks. Its lock is a
// leaf held for a few instructions, taken inside the hub's mu (by tryPush
// and oldest) and inside a token's (the wake-up of a waiting pop); no other
// lock is ever taken while it is held.
class ChunkQueue {
public:
    using Clock = std::chrono::steady_clock;
    explicit ChunkQueue(std::size_t capacity) : cap_(capacity) {}
    // Never waits; false when the queue is full.
    bool tryPush(Chunk c);
    enum class Pop { chunk, timeout, cancelled };
    // Waits for a chunk, the deadline or the stop token, whichever comes
    // first. A token already fired wins over a waiting chunk.
    Pop pop(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token);
    std::size_t size();

    // The same, keeping a byte count of the queue's chunks: the chunk's length
    // is added or subtracted inside the queue's lock, as it goes in or out.
    // Every writer of the count must go through this queue.
    bool tryPush(Chunk c, std::atomic<std::int64_t>& bytes);
    // The same, stamping the chunk with the time it went in (else: now).
    bool tryPush(Chunk c, std::atomic<std::int64_t>& bytes, Clock::time_point at);
    // When the oldest chunk still queued went in; none when empty.
    std::optional<Clock::time_point> oldest();
    Pop pop(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token,
            std::atomic<std::int64_t>& bytes);
    // The same, taking every chunk queued when it wakes (appended to out);
    // takenSince, when given, gets the first one's stamp (ns since the
    // clock's epoch) inside the lock, so that the chunks are never neither
    // queued nor marked as taken.
    Pop popAll(std::vector<Chunk>& out, std::chrono::steady_clock::time_point deadline, const Token& token,
               std::atomic<std::int64_t>& bytes, std::atomic<std::int64_t>* takenSince = nullptr);

private:
    bool put(Chunk c, std::atomic<std::int64_t>* bytes, Clock::time_point at);
    // Waits with the lock held until there is a chunk, the deadline or the token.
    Pop await(UniqueLock& lk, std::chrono::steady_clock::time_point deadline, const Token& token,
              std::optional<TokenCallback>& wake) REQUIRES(mu_);
    Pop get(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token,
            std::atomic<std::int64_t>* bytes) EXCLUDES(mu_);

    friend class Hub;  // names mu_ in its lock order
    Mutex mu_ ACQUIRED_AFTER(Token::State::mu);
    std::condition_variable cv_;
    std::deque<Chunk> q_ GUARDED_BY(mu_);
    std::deque<Clock::time_point> at_ GUARDED_BY(mu_);  // beside q_, one for each chunk
    const std::size_t cap_;
    // Consumers blocked in pop; tryPush signals only when there is one.
    std::size_t waiting_ GUARDED_BY(mu_) = 0;
};

// Clocks, injectable so tests need not sleep through the windows.
struct HubClocks {
    std::function<std::chrono::steady_clock::time_point()> mono = [] { return std::chrono::steady_clock::now(); };
    // Wall-clock nanoseconds since the Unix epoch.
    std::function<std::int64_t()> wallNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// One subscriber: one relay attempt's view of the stream.
struct Subscriber {
    ChunkQueue ch{queueCapacity};
    // Bytes of the chunks in ch; changed only inside ch's lock, as push puts
    // a chunk in and take takes one out. Read anywhere.
    std::atomic<std::int64_t> queued{0};
    std::atomic<std::int64_t> lastSkip{0};
    // Video packets offered to this subscriber, and those the drop policy
    // or a full queue kept from it.
    std::atomic<std::int64_t> videoSeen{0}, videoDropped{0};
    // Guarded by the hub's mu (no annotation reaches it from here): only
    // forSub, which requires it, touches them.
    bool skipping = false;
    bool wantSkip = false;
    // The same: its first delivery held for streams that have not begun.
    bool held = false;
    std::chrono::steady_clock::time_point heldSince{};
    // Streams (track bits) it started without, after waiting for them.
    std::atomic<int> missing{0};
    // When the media this subscriber got first was live (steady clock, ns
    // since its epoch; 0 = nothing written yet): how far behind live it runs
    // is the time since then less the media time its child has sent.
    std::atomic<std::int64_t> mediaStartNs{0};
    // The stamp of the oldest chunk the consumer has taken and not yet
    // written on (0 = none): a write blocked on a slow link holds chunks
    // that are out of the queue but still waiting.
    std::atomic<std::int64_t> takenSinceNs{0};
    // When its child first reported bytes sent (0 = not yet). Waiting before
    // then is the connection's setup (several round trips to a distant
    // service), which no dropping shortens: the age limits count from it.
    std::atomic<std::int64_t> sendingSinceNs{0};
    void sending(std::chrono::steady_clock::time_point at);
    // Seconds behind live, given the media time the child has sent. quiet:
    // how long no input has come (OBS stopping): media time stands still
    // then, and that is no lag.
    double behind(std::chrono::microseconds sent, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration quiet = {}) const;

    // behind, with what the child's media clock lost for good taken out:
    // what the viewers really wait (media/lag.hpp). For the state's reader.
    double lag(std::chrono::microseconds sent, std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::duration quiet = {});
    LagFloor lagFloor;

    // Dropped data within the last 10 s by the wall clock.
    bool slow() const;
    bool slow(std::int64_t nowNs) const;

    // The consumer side: takes a chunk (lowering queued by its length the
    // moment it is taken), or reports the deadline or the token.
    ChunkQueue::Pop take(Chunk& out, std::chrono::steady_clock::time_point deadline, const Token& token);
    // Every chunk queued at the wake-up, in order; they count as waiting
    // until written() says they went on.
    ChunkQueue::Pop takeAll(std::vector<Chunk>& out, std::chrono::steady_clock::time_point deadline,
                            const Token& token);
    void written() { takenSinceNs.store(0, std::memory_order_relaxed); }
    // Since when the oldest chunk still waiting (queued or taken) has waited.
    std::optional<std::chrono::steady_clock::time_point> waitingSince();
};

class Hub {
public:
    explicit Hub(HubClocks clocks = {});

    // A new subscriber's queue starts with the current GOP when there is one
    // (the latest PAT and PMT, then the stream from the latest random-access
    // picture on), so that its relay child can start at once.
    std::shared_ptr<Subscriber> subscribe() EXCLUDES(mu_);
    // The same, with every stream the PMT names: until each has begun, at a
    // key frame from which they all come within the relay child's probe, its
    // first delivery is held, for at most streamWaitLimit for a stream that
    // has not begun (then it starts without it: missing) and gopTimeLimit in all.
    std::shared_ptr<Subscriber> subscribeWhole() EXCLUDES(mu_);
    void unsubscribe(const std::shared_ptr<Subscriber>& s) EXCLUDES(mu_);
    void push(const Chunk& c) EXCLUDES(mu_, liveMu_);
    // The drop policy; called by push with mu held.
    Chunk forSubscriber(Subscriber& s, const Chunk& c) REQUIRES(mu_);
    void reset() EXCLUDES(mu_);
    bool live() EXCLUDES(mu_);
    // How long no chunk has come; zero before the first.
    std::chrono::steady_clock::duration quietFor() EXCLUDES(mu_);
    // Waits until Live, the token fires or the deadline passes: woken by the
    // push that makes the input live.
    void waitLive(const Token& token, std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_, liveMu_);

    void setUp(bool up) EXCLUDES(mu_);  // written by the ingest supervisor under mu
    bool isUp() EXCLUDES(mu_);          // read under mu
    std::int64_t pmt() EXCLUDES(mu_);   // current PIDs, for tests and diagnostics
    std::int64_t video() EXCLUDES(mu_);
    // What the current PMT announces (all -1 before one was read).
    PmtStreams streams() EXCLUDES(mu_);
    // What the stream carries (codecs, picture, key frames, rates).
    StreamInfo streamInfo() EXCLUDES(mu_);
    // A random-access picture's PES-starting packet with the latest
    // parameter sets put in front of its picture, when it lacks them (intra
    // refresh); empty when it needs none or none are known.
    std::vector<std::uint8_t> withParameterSets(Bytes keyPacket) EXCLUDES(mu_);

private:
    const HubClocks clk_;
    Mutex mu_ ACQUIRED_BEFORE(ChunkQueue::mu_);
    std::unordered_set<std::shared_ptr<Subscriber>> subs_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_){};
    bool everPushed_ GUARDED_BY(mu_) = false;
    bool up_ GUARDED_BY(mu_) = false;
    std::int64_t pmtPID_ GUARDED_BY(mu_) = -1;
    PmtStreams streams_ GUARDED_BY(mu_);
    StreamReader reader_ GUARDED_BY(mu_);
    // The wall clock read at most once per push, for every lastSkip it sets;
    // 0 = not read yet.
    std::int64_t wallNow_ GUARDED_BY(mu_) = 0;
    std::int64_t wallNow() REQUIRES(mu_);
    // The monotonic clock as push read it, for forSub.
    std::chrono::steady_clock::time_point monoNow_ GUARDED_BY(mu_){};

    // The current GOP, under mu: shared chunks, the first one from the
    // random-access picture's packet at gopOff_, after copies of the PAT and
    // PMT packets that were current then. Empty when there is none that fits.
    using Packet = std::array<std::uint8_t, tsPacketSize>;
    std::optional<Packet> pat_ GUARDED_BY(mu_), pmt_ GUARDED_BY(mu_);
    std::vector<Chunk> gop_ GUARDED_BY(mu_);
    // the tables and gop_[0] from gopOff_ (the parameter sets put in front
    // of its picture when it has none), made once for every subscriber
    Chunk gopHead_ GUARDED_BY(mu_);
    std::size_t gopOff_ GUARDED_BY(mu_) = 0;
    Packet gopPat_ GUARDED_BY(mu_){}, gopPmt_ GUARDED_BY(mu_){};
    std::int64_t gopBytes_ GUARDED_BY(mu_) = 0;
    std::chrono::steady_clock::time_point gopStart_ GUARDED_BY(mu_){};
    void keepGop(const Chunk& c, std::ptrdiff_t keyAt, std::chrono::steady_clock::time_point now) REQUIRES(mu_);
    void dropGop() REQUIRES(mu_);
    void queueGop(Subscriber& s, std::chrono::steady_clock::time_point now) REQUIRES(mu_);
    Chunk gopHead() REQUIRES(mu_);

    // Which of the PMT's streams have begun (a PES start seen) since that PMT,
    // and whether the kept GOP's key frame is a start for all of them.
    PmtStreams startsOf_ GUARDED_BY(mu_);
    int need_ GUARDED_BY(mu_) = 0, begun_ GUARDED_BY(mu_) = 0;
    bool gopWhole_ GUARDED_BY(mu_) = false;
    std::optional<std::int64_t> keyDts_ GUARDED_BY(mu_);
    void noteStarts(Bytes all) REQUIRES(mu_);
    bool startReady() const REQUIRES(mu_);
    // A held subscriber at a push: still held, or started. True when this
    // push's chunk is still to be delivered to it as to any subscriber.
    bool releaseHeld(Subscriber& s, std::chrono::steady_clock::time_point now) REQUIRES(mu_);

    // Wakes waitLive. Not a leaf: waitLive holds it while Live takes mu, and
    // a token's lock is held around it when a firing token wakes the wait.
    // Never taken with mu held (push lets mu go first).
    Mutex liveMu_ ACQUIRED_AFTER(Token::State::mu) ACQUIRED_BEFORE(mu_);
    std::condition_variable liveCv_;
};

}  // namespace castrel
