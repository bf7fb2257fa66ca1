#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "relay/attempt.hpp"
#include "ts_builder.hpp"
#include "support/texts.hpp"

using namespace castrel;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

struct SizeCase {
    const char* in;
    std::int64_t want;
};
class TotalSizeTest : public testing::TestWithParam<SizeCase> {};
TEST_P(TotalSizeTest, Parses) { EXPECT_EQ(parseTotalSize(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Cases, TotalSizeTest,
                         testing::Values(SizeCase{"0", 0}, SizeCase{"123456", 123456}, SizeCase{"-5", -5},
                                         SizeCase{"+7", 7}, SizeCase{"9223372036854775807", INT64_MAX},
                                         SizeCase{"9223372036854775808", 0},      // overflow
                                         SizeCase{" 12", 0}, SizeCase{"12 ", 0},  // no trimming
                                         SizeCase{"N/A", 0}, SizeCase{"", 0}, SizeCase{"+", 0}, SizeCase{"+-3", 0},
                                         SizeCase{"1.5", 0}, SizeCase{"0x10", 0}));

struct RateCase {
    const char* in;
    double want;
};
class BitrateTest : public testing::TestWithParam<RateCase> {};
TEST_P(BitrateTest, Parses) { EXPECT_DOUBLE_EQ(parseBitrate(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Cases, BitrateTest,
                         testing::Values(RateCase{"2500.3kbits/s", 2500.3}, RateCase{"  2500.3kbits/s  ", 2500.3},
                                         RateCase{"\t12kbits/s", 12}, RateCase{"12.5", 12.5},
                                         RateCase{"1e3kbits/s", 1000}, RateCase{"+4kbits/s", 4},
                                         RateCase{"12.3 kbits/s", 0},  // a space before the unit: no number
                                         RateCase{"N/A", 0}, RateCase{"", 0}, RateCase{"kbits/s", 0},
                                         RateCase{"12kbit/s", 0}, RateCase{"12 kbits/s x", 0},
                                         // not finite: the state response is JSON
                                         RateCase{"nan", 0}, RateCase{"NaNkbits/s", 0}, RateCase{"inf", 0},
                                         RateCase{"-infkbits/s", 0}, RateCase{"infinity", 0}, RateCase{"1e999", 0}));

// Feeds lines and collects what each "progress" line reports.
std::vector<ProgressUpdate> progressOf(const Lines& lines) {
    ProgressParser p;
    std::vector<ProgressUpdate> out;
    for (auto& l : lines)
        if (auto u = p.line(l)) out.push_back(*u);
    return out;
}

TEST(ProgressParser, NothingWrittenYetIsNotLive) {
    auto got = progressOf({"bitrate=N/A", "progress=continue", "total_size=0", "bitrate=900kbits/s",
                           "progress=continue", "total_size=N/A", "progress=continue"});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{0, false, 0}, {0, false, 900}, {0, false, 900}}));
}

TEST(ProgressParser, BytesWrittenMakeItLiveWithTheLastRate) {
    auto got = progressOf({"frame=10", "total_size=4096", "bitrate=N/A", "progress=continue", "total_size=8192",
                           "bitrate=  2000.5kbits/s", "progress=continue",
                           // a block without bitrate reuses the last rate
                           "total_size=9000", "progress=continue",
                           // one without total_size reuses the last total
                           "bitrate=1500kbits/s", "progress=continue",
                           // the last block's "end" counts like any other value
                           "total_size=10000", "bitrate=nan", "progress=end"});
    EXPECT_EQ(got,
              (std::vector<ProgressUpdate>{
                  {4096, true, 0}, {8192, true, 2000.5}, {9000, true, 2000.5}, {9000, true, 1500}, {10000, true, 0}}));
}

// The media time sent: both of ffmpeg's names (4.1 writes only the "_ms"
// one, in µs too); values that are no time keep the last one.
TEST(ProgressParser, MediaTimeSentFollowsEitherNameAndKeepsTheLast) {
    auto got =
        progressOf({"total_size=10", "progress=continue", "out_time_ms=0", "progress=continue", "out_time_us=2500000",
                    "progress=continue", "out_time_us=N/A", "progress=continue", "out_time_us=-9223372036854775807",
                    "progress=continue", "out_time_ms=3000000", "progress=end"});
    std::vector<std::int64_t> sent;
    for (const auto& u : got) sent.push_back(u.sentUs);
    EXPECT_EQ(sent, (std::vector<std::int64_t>{-1, 0, 2500000, 2500000, 2500000, 3000000}));
}

// What left over the wall clock, from the oldest report within the window.
TEST(SentRate, BytesOverTheWallClockWithinTheWindow) {
    using namespace std::chrono_literals;
    const SentRate::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        std::int64_t bytes;
        double kbps;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"too soon to tell", {{100ms, 5000, 0}}},
        {"from the start", {{500ms, 62500, 1000}, {1000ms, 125000, 1000}}},
        // 1 MB went at once into the buffers, then 110 kB/s: the burst ages
        // out of the window and the link's rate is left.
        {"a burst ages out",
         {{500ms, 1000000, 16000},
          {1500ms, 1110000, 0},
          {2500ms, 1220000, 0},
          {3500ms, 1330000, 0},
          {4500ms, 1440000, 0},
          {5500ms, 1550000, 880}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SentRate r(t0);
        for (const auto& s : c.steps) {
            const double got = r.add(t0 + s.at, s.bytes);
            if (s.kbps > 0 || s.at == c.steps.back().at) {
                EXPECT_NEAR(got, s.kbps, 0.01) << s.at.count();
            }
        }
    }
}

TEST(ProgressParser, KeysAreExactAndSplitAtTheFirstEquals) {
    auto got = progressOf({"total_size=100", "Total_size=999", "total_size =999", " progress=x", "progress",
                           "bitrate=5=kbits/s", "progress=a=b"});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{100, true, 0}}));
    got = progressOf({"total_size==5", "progress="});
    EXPECT_EQ(got, (std::vector<ProgressUpdate>{{0, false, 0}}));
}

// The fixed command line ending with the target; the ADTS filter for AAC
// audio only, placed among the output options; for rtmps:// the check of the
// service's certificate, an option of the output, so just before the target.
struct RelayArgsCase {
    const char* name;
    int audioType;
    const char* target;
    bool filter;
    bool verify;
};
class RelayArgsTest : public testing::TestWithParam<RelayArgsCase> {};
TEST_P(RelayArgsTest, IsTheFixedCommandLineWithTheAdtsFilterForAacAndTheCertificateCheckForRtmps) {
    const RelayArgsCase& c = GetParam();
    std::vector<std::string> want{"-hide_banner",     "-loglevel", "warning",    "-fflags", "+genpts",
                                  "-analyzeduration", "500000",    "-probesize", "1000000", "-f",
                                  "mpegts",           "-i",        "pipe:0",     "-c",      "copy"};
    if (c.filter) want.insert(want.end(), {"-bsf:a", "aac_adtstoasc"});
    want.insert(want.end(),
                {"-f", "flv", "-flvflags", "no_duration_filesize", "-max_interleave_delta", "700000",
                 "-send_buffer_size", platform::isWindows() ? "307200" : "240000", "-progress", "pipe:1", "-nostats"});
    if (c.verify) want.insert(want.end(), {"-tls_verify", "1"});
    want.push_back(c.target);
    auto args = relayArgs(c.target, c.audioType);
    EXPECT_EQ(args.size(), 27u + (c.filter ? 2 : 0) + (c.verify ? 2 : 0));
    EXPECT_EQ(args, want);
}
INSTANTIATE_TEST_SUITE_P(
    Audio, RelayArgsTest,
    testing::Values(RelayArgsCase{"aacAdts", streamType::aacADTS, "rtmp://h/app/key", true, false},
                    RelayArgsCase{"aacLatm", streamType::aacLATM, "rtmp://h/app/key", false, false},
                    RelayArgsCase{"mp3", streamType::mpeg1Audio, "rtmp://h/app/key", false, false},
                    RelayArgsCase{"mpeg2Audio", streamType::mpeg2Audio, "rtmp://h/app/key", false, false},
                    RelayArgsCase{"ac3", streamType::ac3, "rtmp://h/app/key", false, false},
                    RelayArgsCase{"unknownOrNoAudio", -1, "rtmp://h/app/key", false, false},
                    RelayArgsCase{"rtmpsAac", streamType::aacADTS, "rtmps://h:443/app/key", true, true},
                    RelayArgsCase{"rtmpsNoAudio", -1, "rtmps://h/app", false, true},
                    // A scheme that only begins like it is not TLS.
                    RelayArgsCase{"rtmpt", -1, "rtmpt://h/app/key", false, false}),
    [](const testing::TestParamInfo<RelayArgsCase>& i) { return std::string(i.param.name); });

}  // namespace

// ---- the reader and the writer against a scripted process ----------------------

namespace {

// A process whose stdout is a script of reads and whose stdin is recorded.
class ScriptedProcess : public platform::Process {
public:
    // One readOut: the bytes it returns, or a result of 0 / -1; `before`
    // runs first (to fire a token, say, between two reads).
    struct Read {
        std::string data;
        long result = 1;  // 1: return data; 0: end of stream; -1: error
        std::function<void()> before;
    };
    std::vector<Read> script;
    std::size_t reads = 0;

    struct Written {
        const void* data;
        std::size_t size;
        std::int64_t queuedThen;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Written> written;
    bool failWrites = false;
    bool closed = false;
    const Subscriber* watched = nullptr;

    long readOut(void* buf, std::size_t n) override {
        std::size_t i = reads++;
        if (i >= script.size()) return 0;
        Read& r = script[i];
        if (r.before) r.before();
        if (r.result <= 0) return r.result;
        EXPECT_LE(r.data.size(), n);
        std::memcpy(buf, r.data.data(), r.data.size());
        return static_cast<long>(r.data.size());
    }
    bool writeIn(const void* data, std::size_t n) override {
        std::lock_guard lock(mu);
        if (failWrites || closed) return false;
        written.push_back({data, n, watched ? watched->queued.load() : -1});
        cv.notify_all();
        return true;
    }
    // Counts the gathered writes; each piece is then recorded as a writeIn.
    std::atomic<int> gatheredWrites{0};
    bool writeInAll(std::span<const Piece> pieces) override {
        ++gatheredWrites;
        return Process::writeInAll(pieces);
    }
    void closeIn() override {
        std::lock_guard lock(mu);
        closed = true;
    }
    std::string wait() override { return {}; }
    long pid() const override { return 1; }

    bool waitWritten(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return written.size() >= n; });
    }
};

using Read = ScriptedProcess::Read;

class ProgressReader : public testing::Test {
protected:
    ProgressReader() {
        d.status.state = "connecting";
        d.status.msg = texts::connecting;
        d.status.bytes = 77;
    }
    void run() { readProgress(proc, d, guard); }
    ScriptedProcess proc;
    Dest d;
    Token token;
    AttemptGuard guard{token};
};

TEST_F(ProgressReader, GoesLiveOnBytesWrittenAndFollowsEveryBlock) {
    proc.script = {{"bitrate=N/A\r\ntotal_size=0\r\nprogress=continue\r\n"},
                   {"bitrate= 1200.5kbits/s\ntotal_si", 1,
                    [&] {
                        // nothing written yet: bytes follow T, state and rate stay
                        std::lock_guard lock(d.mu);
                        EXPECT_EQ(d.status.bytes, 0);
                        EXPECT_EQ(d.status.state, "connecting");
                    }},
                   {"ze=4096\nout_time_us=1500000\nprogress=continue\n"},
                   {"total_size=8192\nprogress=end"}};
    run();
    EXPECT_EQ(d.status.state, "live");
    EXPECT_EQ(d.status.msg, "");
    EXPECT_EQ(d.status.bytes, 8192);  // the last line, without LF, counted
    EXPECT_EQ(d.status.sentUs, 1500000);
    // The rate is what left over the wall clock (none yet: the script took
    // no time), never ffmpeg's stream rate.
    EXPECT_DOUBLE_EQ(d.status.kbps, 0);
    EXPECT_EQ(proc.reads, 5u);  // read to the end of the stream
}

TEST_F(ProgressReader, NoBytesWrittenLeavesStateAndRate) {
    d.status.kbps = 3;  // whatever was there
    proc.script = {{"total_size=N/A\nbitrate=500kbits/s\nprogress=continue\n"}, {"total_size=0\nprogress=end\n"}};
    run();
    EXPECT_EQ(d.status.state, "connecting");
    EXPECT_EQ(d.status.msg, texts::connecting);
    EXPECT_EQ(d.status.kbps, 3);
    EXPECT_EQ(d.status.bytes, 0);
}

TEST(ProgressReaderGuard, WritesNothingOnceTheAttemptIsOverOrItsWorkerStopped) {
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "worker stopped" : "attempt over");
        ScriptedProcess proc;
        Dest d;
        Token token;
        AttemptGuard guard{token};
        proc.script = {{"total_size=100\nbitrate=5kbits/s\nprogress=continue\n"},
                       {"total_size=200\nbitrate=9kbits/s\nprogress=continue\n", 1,
                        [&] {
                            // what stop does, or what the worker shows after the attempt
                            std::lock_guard lock(d.mu);
                            if (byStop)
                                token.cancel();
                            else
                                guard.close();
                            d.status.state = byStop ? "off" : "waiting";
                            d.status.msg = byStop ? "" : texts::obsStopped;
                            d.status.kbps = 0;
                        }},
                       {"total_size=300\nprogress=end"}};
        readProgress(proc, d, guard);
        EXPECT_EQ(d.status.state, byStop ? "off" : "waiting");
        EXPECT_EQ(d.status.kbps, 0);
        EXPECT_EQ(d.status.bytes, 100);
    }
}

TEST_F(ProgressReader, AReadErrorEndsItAndALineWithoutLfThenDoesNotCount) {
    proc.script = {{"total_size=100\nprogress=continue\ntotal_size=200\nprogress=end"},
                   {"", -1},
                   {"total_size=300\nprogress=end\n"}};
    run();
    EXPECT_EQ(d.status.bytes, 100);
    EXPECT_EQ(proc.reads, 2u);
}

TEST_F(ProgressReader, ALineOverTheLimitIsDroppedAndReadingGoesOnToTheEnd) {
    proc.script = {{"total_size=100\nprogress=continue\n"}};
    std::string huge(LineSplitter::maxLine + 1, 'x');
    for (std::size_t at = 0; at < huge.size(); at += 10000) proc.script.push_back({huge.substr(at, 10000)});
    proc.script.push_back({"\ntotal_size=200\nprogress=continue\n"});
    ReaderSignals signals;
    readProgress(proc, d, guard, &signals);
    EXPECT_EQ(d.status.bytes, 200);
    EXPECT_EQ(signals.bytes.load(), 200);
    EXPECT_EQ(proc.reads, proc.script.size() + 1);  // stdout read to its end
    EXPECT_TRUE(signals.ended.fired());
}

struct WriterFixture : testing::Test {
    Hub hub;
    std::shared_ptr<Subscriber> s = hub.subscribe();
    ScriptedProcess proc;
    Token token;
    Chunk chunk(std::size_t packets) {
        auto v = std::make_shared<std::vector<std::uint8_t>>(packets * 188, 0xFF);
        for (std::size_t i = 0; i < packets; ++i) {
            (*v)[i * 188] = 0x47;
            (*v)[i * 188 + 1] = 0x1F;
        }
        return v;
    }
};

TEST_F(WriterFixture, WritesEveryChunkWholeAndUncopiedAfterLoweringQueued) {
    proc.watched = s.get();
    // Queued before the writer wakes: taken together, written in one call.
    std::vector<Chunk> chunks{chunk(1), chunk(2), chunk(3)};
    for (auto& c : chunks) hub.push(c);
    std::future<bool> gone =
        std::async(std::launch::async, [&] { return writeChunks(proc, *s, hub, token, std::chrono::hours(1), 3); });
    ASSERT_TRUE(proc.waitWritten(3));
    EXPECT_EQ(proc.gatheredWrites.load(), 1);
    // One more, queued while the writer waits: a write of its own.
    Chunk later = chunk(4);
    hub.push(later);
    bool wrote = proc.waitWritten(4);
    token.cancel();
    EXPECT_FALSE(gone.get());
    ASSERT_TRUE(wrote);
    EXPECT_EQ(proc.gatheredWrites.load(), 2);
    chunks.push_back(later);

    std::lock_guard lock(proc.mu);
    EXPECT_TRUE(proc.closed);
    ASSERT_EQ(proc.written.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(proc.written[i].data, chunks[i]->data()) << i;  // the very buffer
        EXPECT_EQ(proc.written[i].size, chunks[i]->size()) << i;
        // queued counts only what still waits, not the chunks being written
        EXPECT_EQ(proc.written[i].queuedThen, 0) << i;
    }
}

TEST_F(WriterFixture, AFailedWriteEndsItAndClosesStdin) {
    proc.failWrites = true;
    hub.push(chunk(1));
    hub.push(chunk(1));
    EXPECT_FALSE(writeChunks(proc, *s, hub, token, std::chrono::hours(1), 3));
    EXPECT_TRUE(proc.closed);
    EXPECT_EQ(proc.gatheredWrites.load(), 1);
}

TEST_F(WriterFixture, EndsAsInputGoneWhenTheHubStaysQuiet) {
    // Never pushed: the hub is not live, and three ticks end the writer.
    EXPECT_TRUE(writeChunks(proc, *s, hub, token, 2ms, 3));
    EXPECT_TRUE(proc.closed);
    EXPECT_TRUE(proc.written.empty());
}

TEST_F(WriterFixture, AFiredTokenEndsItAtOnce) {
    token.cancel();
    EXPECT_FALSE(writeChunks(proc, *s, hub, token, std::chrono::hours(1), 3));
    EXPECT_TRUE(proc.closed);
}

}  // namespace

// A relay child joining mid-stream gets the latest PAT and PMT, then the
// stream from the next random-access picture on: never a picture it cannot decode.
TEST_F(WriterFixture, ANewChildBeginsAtARandomAccessPictureAfterTheTables) {
    using namespace tsb;
    const auto patPkt = pat({{1, pmtPID}});
    const auto pmtPkt = pmt(pmtPID, {{streamH264, videoPID}, {streamAAC, audioPID}});
    hub.push(tsb::chunk({patPkt, pmtPkt}));  // the hub learns the video PID
    Chunk s0;
    ASSERT_EQ(s->take(s0, std::chrono::steady_clock::now(), token), ChunkQueue::Pop::chunk);

    Chunk before =
        tsb::chunk({audio(audioPID), pesStart(videoPID, false), pesData(videoPID), patPkt, pmtPkt, audio(audioPID)});
    Chunk keyed =
        tsb::chunk({pesData(videoPID), audio(audioPID), pesStart(videoPID, true), pesData(videoPID), audio(audioPID)});
    Chunk after = tsb::chunk({pesStart(videoPID, false), audio(audioPID)});
    for (auto& c : {before, keyed, after}) hub.push(c);

    std::future<bool> gone =
        std::async(std::launch::async, [&] { return writeChunks(proc, *s, hub, token, std::chrono::hours(1), 3); });
    ASSERT_TRUE(proc.waitWritten(4));
    token.cancel();
    gone.get();

    std::lock_guard lock(proc.mu);
    ASSERT_EQ(proc.written.size(), 4u);
    auto bytesOf = [](const ScriptedProcess::Written& w) {
        auto* p = static_cast<const std::uint8_t*>(w.data);
        return std::vector<std::uint8_t>(p, p + w.size);
    };
    EXPECT_EQ(bytesOf(proc.written[0]), std::vector<std::uint8_t>(patPkt.begin(), patPkt.end()));
    EXPECT_EQ(bytesOf(proc.written[1]), std::vector<std::uint8_t>(pmtPkt.begin(), pmtPkt.end()));
    // From the random-access PES start on, straight out of the pushed buffer.
    EXPECT_EQ(proc.written[2].data, keyed->data() + 2 * 188);
    EXPECT_EQ(proc.written[2].size, 3 * 188u);
    EXPECT_EQ(proc.written[3].data, after->data());
}

// A key frame in the first chunk, before the child has had both tables:
// nothing goes out until a key frame that comes after a PAT and a PMT.
TEST_F(WriterFixture, ANewChildGetsNoKeyFrameBeforeBothTables) {
    using namespace tsb;
    const auto patPkt = pat({{1, pmtPID}});
    const auto pmtPkt = pmt(pmtPID, {{streamH264, videoPID}, {streamAAC, audioPID}});
    hub.push(tsb::chunk({patPkt, pmtPkt}));
    Chunk s0;
    ASSERT_EQ(s->take(s0, std::chrono::steady_clock::now(), token), ChunkQueue::Pop::chunk);

    Chunk early = tsb::chunk({patPkt, pesStart(videoPID, true), pesData(videoPID), pmtPkt});
    Chunk keyed = tsb::chunk({audio(audioPID), pesStart(videoPID, true), pesData(videoPID)});
    for (auto& c : {early, keyed}) hub.push(c);

    std::future<bool> gone =
        std::async(std::launch::async, [&] { return writeChunks(proc, *s, hub, token, std::chrono::hours(1), 3); });
    ASSERT_TRUE(proc.waitWritten(3));
    token.cancel();
    gone.get();

    std::lock_guard lock(proc.mu);
    ASSERT_EQ(proc.written.size(), 3u);
    EXPECT_EQ(proc.written[0].data, early->data());            // its PAT
    EXPECT_EQ(proc.written[1].data, early->data() + 3 * 188);  // its PMT
    EXPECT_EQ(proc.written[2].data, keyed->data() + 188);      // the later key frame
    EXPECT_EQ(proc.written[2].size, 2 * 188u);
}

TEST(StallWatch, CountsOnlyTimeWithoutNewBytesWhileCounting) {
    using clock = StallWatch::Clock;
    const clock::time_point t0{};
    struct Tick {
        std::chrono::milliseconds at;
        std::int64_t bytes;
        bool counting;
        bool stalled;
    };
    // The limit is 20 s, counted from the start of the attempt.
    const std::vector<Tick> ticks{
        {19s, 0, true, false},    // a slow handshake, still within the limit
        {20s, 0, true, true},     // nothing sent 20 s after the start
        {21s, 500, true, false},  // new bytes start the count again
        {40s, 500, true, false},  {41s, 500, true, true},
        {42s, 500, false, false},  // no input: the count starts again
        {61s, 500, true, false},  {62s, 500, true, true},
        {63s, 400, true, false},  // any change counts, even a smaller total
    };
    StallWatch w(20s, t0);
    for (const Tick& t : ticks)
        EXPECT_EQ(w.stalled(t.bytes, t.counting, t0 + t.at), t.stalled) << t.at.count() << " ms";
}

// A child that joins after the key frame has gone by starts at once with the
// hub's current GOP: the tables, then the stream from that key frame, each
// byte once, and then what is pushed after it.
TEST_F(WriterFixture, AChildJoiningMidGopGetsTheCurrentGopAtOnce) {
    using namespace tsb;
    const auto patPkt = pat({{1, pmtPID}});
    const auto pmtPkt = pmt(pmtPID, {{streamH264, videoPID}, {streamAAC, audioPID}});
    const auto key = pesStart(videoPID, true);
    const auto frame = pesStart(videoPID, false);
    const auto data = pesData(videoPID);
    const auto sound = audio(audioPID);
    hub.push(tsb::chunk({patPkt, pmtPkt, sound}));
    hub.push(tsb::chunk({frame, data, sound, key, data}));
    hub.push(tsb::chunk({sound, frame, patPkt, pmtPkt}));

    std::shared_ptr<Subscriber> late = hub.subscribe();
    std::future<bool> gone =
        std::async(std::launch::async, [&] { return writeChunks(proc, *late, hub, token, std::chrono::hours(1), 3); });
    const std::vector<Packet> gop{patPkt, pmtPkt, key, data, sound, frame, patPkt, pmtPkt};
    auto writtenBytes = [&] {
        std::vector<std::uint8_t> all;
        for (const auto& w : proc.written) {
            auto* p = static_cast<const std::uint8_t*>(w.data);
            all.insert(all.end(), p, p + w.size);
        }
        return all;
    };
    bool gotGop = false;
    std::size_t writes = 0;
    {
        std::unique_lock lock(proc.mu);
        gotGop = proc.cv.wait_for(lock, 10s, [&] { return writtenBytes().size() >= gop.size() * 188; });
        writes = proc.written.size();
    }
    const Chunk after = tsb::chunk({sound, frame});
    hub.push(after);
    const bool gotAfter = gotGop && proc.waitWritten(writes + 1);
    token.cancel();  // before asserting: a failed wait must not leave the writer running
    gone.get();
    ASSERT_TRUE(gotGop);
    ASSERT_TRUE(gotAfter);

    std::lock_guard lock(proc.mu);
    std::vector<std::uint8_t> want = concat(gop);
    const ByteVec more = concat({sound, frame});
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(writtenBytes(), want);
    EXPECT_EQ(proc.written.back().data, after->data());  // shared, not copied
}

// The relay child's stderr when its probe missed a stream: Debian's 5.1 with
// the relay's options reading a TS whose audio begins 0.6 s after the video.
TEST(LackedStreams, AreReadFromTheProbesWarning) {
    struct Case {
        const char* what;
        const char* text;
        int tracks;
    } cases[] = {
        {"audio",
         "[mpegts @ 0x5594104210c0] start time for stream 1 is not set in estimate_timings_from_pts\n"
         "[mpegts @ 0x5594104210c0] stream 1 : no TS found at start of file, duration not set\n"
         "[mpegts @ 0x5594104210c0] Could not find codec parameters for stream 1 (Audio: aac ([15][0][0][0] / "
         "0x000F), 0 channels): unspecified sample format\n"
         "Consider increasing the value for the 'analyzeduration' (500000) and 'probesize' (1000000) options",
         castrel::track::audio},
        {"video",
         "[mpegts @ 0x55] Could not find codec parameters for stream 0 (Video: h264 ([27][0][0][0] / 0x001B), "
         "none): unspecified size",
         castrel::track::video},
        {"nothing missing", "[flv @ 0x55] Failed to update header with correct duration.", 0},
    };
    for (const auto& c : cases) {
        const castrel::Lacked got = castrel::lackedStreams(c.text);
        EXPECT_EQ(got.tracks, c.tracks) << c.what;
        EXPECT_EQ(got.line.starts_with("Could not find codec parameters for stream"), c.tracks != 0) << c.what;
        EXPECT_EQ(got.line.find('\n'), std::string::npos) << c.what;
    }
}

TEST(ServiceError, TheServicesOwnWordsOnOneLine) {
    struct Case {
        const char* name;
        std::string tail, want;
    } cases[] = {
        {"none", "Error opening output files: Input/output error\n", ""},
        {"_error's description", "[rtmp @ 0x5] Server error: Authentication failed.\nError opening output\n",
         "Authentication failed."},
        {"the last of two, trimmed", "Server error: first\n[rtmp @ 0x5] Server error:   again \r\nmore\n", "again"},
        {"at the very end", "x\nServer error: Publish denied", "Publish denied"},
        {"in the tail's joined lines", "a | Server error: Forbidden | Error opening output", "Forbidden"},
        {"empty", "Server error:\nnext\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceError(c.tail), c.want) << c.name;
}

// A child that joins when the hub keeps no GOP waits for the next key frame;
// a recovery point of intra refresh gets the parameter sets in front there.
TEST_F(WriterFixture, AChildStartingAtARecoveryPointGetsTheParameterSetsInFront) {
    using namespace tsb;
    const ByteVec aud = {0, 0, 0, 1, 0x09, 0xF0};
    const ByteVec sets = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
    int cc = 0;
    auto picture = [&](bool idr, bool flagged) {
        ByteVec pes = timedPesHeader(0xE0, 9000);
        pes.insert(pes.end(), aud.begin(), aud.end());
        if (idr) pes.insert(pes.end(), sets.begin(), sets.end());
        pes.insert(pes.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88});
        pes.resize(pes.size() + 400, 0xAA);
        return pesPackets(videoPID, pes, flagged, cc);
    };
    const auto patPkt = pat({{1, pmtPID}});
    const auto pmtPkt = pmt(pmtPID, {{streamH264, videoPID}, {streamAAC, audioPID}});
    hub.push(tsb::chunk({patPkt, pmtPkt}));
    hub.push(tsb::chunk(picture(true, true)));
    // More than a GOP is kept for: the next child must wait for a key frame.
    const std::vector<Packet> filler(gopByteLimit / 188 + 1, pesData(videoPID));
    hub.push(tsb::chunk(filler));
    std::shared_ptr<Subscriber> late = hub.subscribe();
    ASSERT_EQ(late->ch.size(), 0u);
    std::vector<Packet> next{patPkt, pmtPkt};
    const auto recovery = picture(false, true);
    next.insert(next.end(), recovery.begin(), recovery.end());
    hub.push(tsb::chunk(next));

    std::future<bool> gone =
        std::async(std::launch::async, [&] { return writeChunks(proc, *late, hub, token, std::chrono::hours(1), 3); });
    const bool wrote = proc.waitWritten(4);  // the tables, the led packets, the rest
    ByteVec all;
    {
        // Read while the writer still runs: the led packets are its own.
        std::lock_guard lock(proc.mu);
        for (const auto& w : proc.written) {
            auto* p = static_cast<const std::uint8_t*>(w.data);
            all.insert(all.end(), p, p + w.size);
        }
    }
    token.cancel();
    gone.get();
    ASSERT_TRUE(wrote);
    ASSERT_GE(all.size(), 3 * 188u);
    EXPECT_EQ(ByteVec(all.begin(), all.begin() + 376), concat({patPkt, pmtPkt}));
    ByteVec es;
    for (std::size_t off = 376; off + 188 <= all.size(); off += 188) {
        const auto b = tsPayload(Bytes(all.data() + off, 188));
        es.insert(es.end(), b.begin(), b.end());
    }
    ByteVec plain;
    for (const auto& p : recovery) {
        const auto b = tsPayload(Bytes(p));
        plain.insert(plain.end(), b.begin(), b.end());
    }
    const std::size_t at = 9 + plain[8] + aud.size();
    plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(at), sets.begin(), sets.end());
    EXPECT_EQ(es, plain);
}
