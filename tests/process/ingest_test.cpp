// listen with a real App, the project's fake child standing in for ffmpeg.
// The fake cannot be told what to do through its command line (listen builds
// ffmpeg's), so it takes its options from FAKE_CHILD_OPTIONS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../unit/ts_builder.hpp"
#include "app.hpp"
#include "ingest_support.hpp"
#include "support/log.hpp"

namespace {

using namespace ingest_test;
using namespace std::chrono_literals;

constexpr std::size_t prefixLen = 20;  // "YYYY/MM/DD HH:MM:SS "

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

TEST(IngestArgs, InOrderWithTheKeyUnchanged) {
    struct Case {
        std::int64_t port;
        std::string key;
        std::string url;
    };
    const Case cases[] = {
        {1935, "5c0e19a7d2", "rtmp://127.0.0.1:1935/live/5c0e19a7d2"},
        {40001, "a b/c%20\"d", "rtmp://127.0.0.1:40001/live/a b/c%20\"d"},
        {1, "", "rtmp://127.0.0.1:1/live/"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want = {"-hide_banner",
                                         "-loglevel",
                                         "warning",
                                         "-analyzeduration",
                                         "500000",
                                         "-probesize",
                                         "1000000",
                                         "-listen",
                                         "1",
                                         "-i",
                                         c.url,
                                         "-c",
                                         "copy",
                                         "-f",
                                         "mpegts",
                                         "-mpegts_flags",
                                         "+resend_headers",
                                         "-flush_packets",
                                         "1",
                                         "pipe:1"};
        EXPECT_EQ(castrel::ingestArgs(c.port, c.key), want) << c.key;
    }
}

class Listen : public ::testing::Test {
protected:
    void SetUp() override {
        logPath = tmp.file("app.log");
        ASSERT_TRUE(castrel::logToFile(logPath));
        app.ffmpeg.path = FAKE_CHILD;
        app.cfg.inPort = 1935;
        app.cfg.inKey = key;
        app.timing.ingestNoFFmpeg = 2s;
        app.timing.ingestStartFailed = 2s;
        app.timing.ingestEnded = 200ms;
    }
    void TearDown() override {
        stopListen();
        unsetEnv("FAKE_CHILD_OPTIONS");
    }

    // Every child runs these options, whatever its command line.
    void fakeRuns(const std::vector<std::string>& opts) {
        std::string joined;
        for (const auto& o : opts) joined += o + "\n";
        setEnv("FAKE_CHILD_OPTIONS", joined);
    }

    // n whole packets (PAT, PMT, video, audio), then `partial` bytes of a
    // packet that never ends; returns the whole-packet bytes.
    std::vector<std::uint8_t> writeTS(const std::string& path, int copies, std::size_t partial) {
        std::vector<std::uint8_t> whole;
        for (int i = 0; i < copies; ++i) {
            auto block = tsb::concat(tsb::realisticPackets());
            whole.insert(whole.end(), block.begin(), block.end());
        }
        std::vector<std::uint8_t> file = whole;
        auto extra = tsb::concat({tsb::pesData(tsb::videoPID)});
        file.insert(file.end(), extra.begin(), extra.begin() + static_cast<long>(partial));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        return whole;
    }

    void startListen() {
        app.tasks.spawn([this] { app.runIngest(); });
    }
    // Cancels and waits for listen to return; how long that took.
    double stopListen() {
        auto t0 = Clock::now();
        app.ctx.cancel();
        app.tasks.joinAll();
        return msSince(t0);
    }

    // Messages of the log, without the date and time.
    std::vector<std::string> messages(const std::string& startingWith) {
        std::vector<std::string> out;
        for (const auto& line : linesWith(readText(logPath), startingWith))
            if (line.size() > prefixLen && line.compare(prefixLen, startingWith.size(), startingWith) == 0)
                out.push_back(line.substr(prefixLen));
        return out;
    }

    const std::string key = "k3y-s3cret";
    TempDir tmp;
    std::string logPath;
    castrel::App app;
};

TEST_F(Listen, PushesEveryWholePacketOfEachChildAndLogsNothingForAQuietOne) {
    // The child writes everything and exits at once: the last data arrives
    // together with the end of the stream. Its unfinished last packet must
    // not leak into the next child's output.
    std::string ts = tmp.file("out.ts");
    auto whole = writeTS(ts, 25, 100);
    fakeRuns({"--stdout-file", ts});
    Drain drain(app.hub);

    startListen();
    ASSERT_TRUE(pollUntil([&] { return drain.bytes() >= 3 * static_cast<std::int64_t>(whole.size()); }, 10s))
        << drain.bytes() << " bytes";
    stopListen();

    auto got = drain.data();
    EXPECT_EQ(drain.misaligned(), 0);
    ASSERT_EQ(got.size() % whole.size(), 0u) << "a run delivered part of its packets";
    for (std::size_t run = 0; run * whole.size() < got.size(); ++run)
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), got.begin() + static_cast<long>(run * whole.size())))
            << "run " << run << " differs from what the child wrote";
    EXPECT_EQ(readText(logPath), "") << "a child without stderr output is not logged";
}

// AV1 from OBS arrives as ffmpeg's TS muxer writes it: a private stream
// whose PES start with a temporal delimiter. The log says so once per child,
// however long it sends.
TEST_F(Listen, AV1FromOBSIsLoggedOnceByName) {
    std::vector<tsb::Packet> av1;
    av1.push_back(tsb::pat({{1, tsb::pmtPID}}));
    av1.push_back(tsb::pmt(tsb::pmtPID, {{0x06, tsb::videoPID}, {tsb::streamAAC, tsb::audioPID}}));
    tsb::ByteVec pes = tsb::pesHeader(0xE0);
    pes.insert(pes.end(), {0x12, 0x00, 0x0A, 0x0B});
    av1.push_back(tsb::packet({.pid = tsb::videoPID, .pusi = true}, pes));
    av1.push_back(tsb::audio(tsb::audioPID));
    const auto bytes = tsb::concat(av1);
    const std::string ts = tmp.file("av1.ts");
    std::ofstream(ts, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Two bursts over a second apart, then a child that stays.
    fakeRuns({"--stdout-file", ts, "--sleep", "1300", "--stdout-file", ts, "--sleep", "600000"});
    startListen();
    const std::string told =
        "OBS đang gửi AV1: chọn H.264 trong Thiết đặt → Đầu ra (Settings → Output), Chế độ đầu ra: Nâng cao (Output "
        "Mode: Advanced): Bộ biên mã video (Video Encoder); các đích chỉ nhận tiếng";
    ASSERT_TRUE(pollUntil([&] { return messages("OBS đang gửi AV1").size() == 1; }, 10s)) << readText(logPath);
    EXPECT_EQ(messages("OBS đang gửi AV1")[0], told);
    EXPECT_EQ(app.hub.streamInfo().videoCodec, "av1");
    EXPECT_FALSE(pollUntil([&] { return messages("OBS đang gửi AV1").size() > 1; }, 2s)) << readText(logPath);
}

TEST_F(Listen, UpWhileEachChildRunsResetBeforeUp) {
    // Tables from before: the next child must not inherit them.
    app.hub.push(tsb::chunk(tsb::realisticPackets()));
    ASSERT_EQ(app.hub.pmt(), tsb::pmtPID);
    ASSERT_EQ(app.hub.video(), tsb::videoPID);

    std::string ts = tmp.file("out.ts");
    writeTS(ts, 2, 0);
    fakeRuns({"--sleep", "300", "--stdout-file", ts, "--sleep", "300"});
    app.timing.ingestEnded = 400ms;

    struct Sample {
        Clock::time_point t;
        bool up;
        std::int64_t pmt, video;
    };
    std::vector<Sample> samples;
    startListen();
    auto end = Clock::now() + 3s;
    while (Clock::now() < end) {
        samples.push_back({Clock::now(), app.hub.isUp(), app.hub.pmt(), app.hub.video()});
        std::this_thread::sleep_for(1ms);
    }
    stopListen();
    EXPECT_FALSE(app.hub.isUp());

    // Cut the samples into periods of equal `up`.
    struct Period {
        bool up;
        std::size_t from, to;  // [from, to)
    };
    std::vector<Period> periods;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (periods.empty() || periods.back().up != samples[i].up)
            periods.push_back({samples[i].up, i, i + 1});
        else
            periods.back().to = i + 1;

    int fullRuns = 0;
    for (std::size_t p = 0; p < periods.size(); ++p) {
        const auto& per = periods[p];
        bool complete = p > 0 && p + 1 < periods.size();  // both edges seen
        double ms = msSince(samples[per.from].t, samples[per.to - 1].t);
        if (!per.up) {
            if (complete) {
                EXPECT_GE(ms, 350) << "the next child came before the wait was over";
            }
            continue;
        }
        const auto& first = samples[per.from];
        EXPECT_EQ(first.pmt, -1) << "up before reset, period " << p;
        EXPECT_EQ(first.video, -1) << "up before reset, period " << p;
        if (!complete) continue;
        ++fullRuns;
        EXPECT_GE(ms, 500) << "up ended while the child still ran";
        bool learned = false;
        for (std::size_t i = per.from; i < per.to; ++i)
            learned |= samples[i].pmt == tsb::pmtPID && samples[i].video == tsb::videoPID;
        EXPECT_TRUE(learned) << "the child's tables never reached the hub while it was up";
    }
    EXPECT_GE(fullRuns, 2);
}

// A child that ends at once, again and again, is logged once; its repeats
// are counted when the streak ends (here at the end of listen).
TEST_F(Listen, EndedChildLogsItsTailWithTheKeyMaskedOncePerStreak) {
    fakeRuns({"--stderr", "rtmp://127.0.0.1:1935/live/" + key + ": Input/output error", "--stderr", "  ", "--stderr",
              "again " + key + " and " + key, "--exit", "1"});
    startListen();
    const std::string text = "listen ended: rtmp://127.0.0.1:1935/live/***: Input/output error | again *** and ***";
    ASSERT_TRUE(pollUntil([&] { return messages("listen ended:").size() == 1; }, 10s)) << readText(logPath);
    // Three more children have ended (200 ms apart) well within this.
    EXPECT_FALSE(pollUntil([&] { return messages("listen ended:").size() > 1; }, 1500ms)) << readText(logPath);
    stopListen();

    auto ended = messages("listen ended:");
    ASSERT_EQ(ended.size(), 2u) << readText(logPath);
    EXPECT_EQ(ended[0], text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ended[1], m, std::regex(R"(.* \(lặp lại (\d+) lần\))"))) << ended[1];
    EXPECT_EQ(ended[1].substr(0, text.size()), text);
    EXPECT_GE(std::stoi(m[1].str()), 2);
    std::string log = readText(logPath);
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(linesWith(log, "").size(), ended.size()) << "nothing but the ended lines: " << log;
}

// A child that carried a stream ends the streak: the same end afterwards is
// logged again, so each session of OBS leaves its line.
TEST_F(Listen, AChildThatCarriedAStreamEndsTheStreak) {
    std::string ts = tmp.file("out.ts");
    writeTS(ts, 3, 0);
    fakeRuns({"--stdout-file", ts, "--stderr", "publisher left", "--exit", "1"});
    startListen();
    ASSERT_TRUE(pollUntil([&] { return messages("listen ended:").size() >= 3; }, 10s)) << readText(logPath);
    stopListen();
    for (const auto& m : messages("listen ended:")) EXPECT_EQ(m, "listen ended: publisher left");
}

TEST_F(Listen, NoEndedLineWhenCancelledWhileAChildRuns) {
    std::string ts = tmp.file("out.ts");
    writeTS(ts, 1, 0);
    fakeRuns({"--stderr", "last words of " + key, "--stdout-file", ts, "--sleep", "30000"});
    startListen();
    // Its stdout came after its stderr line, so the line is in its tail.
    ASSERT_TRUE(pollUntil([&] { return app.hub.pmt() == tsb::pmtPID; }, 10s));
    ASSERT_TRUE(app.hub.isUp());
    double ms = stopListen();
    EXPECT_LT(ms, 5000) << "the child was not killed at once";
    EXPECT_FALSE(app.hub.isUp());
    EXPECT_EQ(readText(logPath), "");
    std::printf("[ figures  ] cancel while a child runs -> listen returned in %.0f ms (ingestEnded %lld ms)\n", ms,
                static_cast<long long>(app.timing.ingestEnded.count()));
}

TEST_F(Listen, FailedStartIsLoggedOnceAndItsRepeatsTwoSecondsApartCounted) {
    // The path holds the key, so the start error does too: it is masked.
    app.ffmpeg.path = tmp.file(key + "-missing-ffmpeg");
    startListen();
    ASSERT_TRUE(pollUntil([&] { return messages("listen:").size() == 1; }, 6s, 5ms)) << readText(logPath);
    // Attempts at 0, 2 and 4 s: the second and third only counted.
    EXPECT_FALSE(pollUntil([&] { return messages("listen:").size() > 1; }, 4500ms)) << readText(logPath);
    double ms = stopListen();

    auto lines = messages("listen:");
    ASSERT_EQ(lines.size(), 2u) << readText(logPath);
    EXPECT_EQ(lines[0].rfind("listen: fork/exec ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("***-missing-ffmpeg: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], lines[0] + " (lặp lại 2 lần)");
    for (const auto& m : lines) EXPECT_EQ(m.find(key), std::string::npos) << m;
    EXPECT_LT(ms, 2500) << "returns within one wait of the cancellation";
}

// Too old, or unable to run: no child is ever started with it.
TEST_F(Listen, AnUnusableFFmpegStartsNoChild) {
    struct Case {
        const char* name;
        castrel::FFmpegVersion version;
        std::string failure;
    };
    const Case cases[] = {{"too old", {"3.0.1", 3}, ""}, {"cannot run", {}, "exit status 0xc0000135"}};
    const std::string record = tmp.file("started");
    setEnv("FAKE_CHILD_RECORD", record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        castrel::App other;
        other.ffmpeg.path = FAKE_CHILD;
        other.ffmpeg.version = c.version;
        other.ffmpeg.failure = c.failure;
        other.timing.ingestNoFFmpeg = 20ms;
        other.tasks.spawn([&other] { other.runIngest(); });
        EXPECT_FALSE(pollUntil([&] { return std::ifstream(record).good() || other.hub.isUp(); }, 500ms));
        other.ctx.cancel();
        other.tasks.joinAll();
    }
    unsetEnv("FAKE_CHILD_RECORD");
    EXPECT_EQ(readText(logPath), "");
}

TEST_F(Listen, WithoutFFmpegNeverStartsNorLogsAndReturnsWithinTwoSeconds) {
    app.ffmpeg.path.clear();
    startListen();
    EXPECT_FALSE(pollUntil([&] { return app.hub.isUp(); }, 300ms));
    double ms = stopListen();
    EXPECT_GT(ms, 1000) << "the wait is a plain sleep, not cut short";
    EXPECT_LT(ms, 2300);
    EXPECT_EQ(readText(logPath), "");
    std::printf("[ figures  ] no ffmpeg: cancel -> listen returned in %.0f ms\n", ms);
}

}  // namespace

// What ffmpeg before 6.1 says of HEVC over enhanced RTMP is told while the
// child still stalls on it (it says so in its first second), and a stream
// with a picture ends it. The time it took is printed.
TEST_F(Listen, AVideoItCannotReadIsToldFromItsStderrAtOnce) {
    struct Case {
        const char* name;
        std::string line;
        bool told;
    } cases[] = {
        {"flv's unknown codec",
         "[flv @ 0x55d] Video codec (0) is not implemented. Update your FFmpeg version to the newest one from Git.",
         true},
        {"the probe finds none",
         "[flv @ 0x55d] Could not find codec parameters for stream 0 (Video: none, none): unknown codec", true},
        {"audio it cannot probe is another matter",
         "Could not find codec parameters for stream 1 (Audio: aac, 0 channels): unspecified sample format", false},
    };
    for (const auto& c : cases) EXPECT_EQ(castrel::unreadableVideo(c.line), c.told) << c.name;

    fakeRuns({"--stderr", cases[0].line, "--sleep", "30000"});
    const auto t0 = Clock::now();
    startListen();
    ASSERT_TRUE(pollUntil([&] { return app.ingest.unreadable.now(Clock::now()); }, 3s));
    std::printf("[ figures ] an unreadable video told %.0f ms after the ingest started\n", msSince(t0));
    stopListen();
}

TEST(UnreadableInput, HoldsAWhileAndEndsWithAPicture) {
    castrel::UnreadableInput u;
    const auto t = std::chrono::steady_clock::time_point(1h);
    EXPECT_FALSE(u.now(t));
    u.said(t);
    EXPECT_TRUE(u.now(t + castrel::UnreadableInput::holds - 1ms));
    EXPECT_FALSE(u.now(t + castrel::UnreadableInput::holds));
    u.said(t);
    u.videoRead();
    EXPECT_FALSE(u.now(t));
}
