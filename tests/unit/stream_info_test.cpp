// The stream reader's parsers on parameter sets and headers that real
// encoders wrote, and the reader itself on small built streams.
#include "media/stream_info.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ts_builder.hpp"

namespace {

using namespace castrel;
using V = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Sequence parameter sets cut out of the elementary stream Debian's ffmpeg
// 5.1 writes with
//   ffmpeg -f lavfi -i testsrc2=size=WxH:rate=R -t 0.2 -c:v ENC [opts] -f h264|hevc out.es
// (the first NAL unit of type 7, or 33 for HEVC).
const V sps720p30 = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00,
                     0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60};
// -flags +ildct+ilme -x264-params interlaced=1: fields, 1088 coded lines cropped to 1080.
const V sps1080i25 = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x04, 0x4f, 0xde, 0x02, 0x20,
                      0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x43, 0xe2, 0xc5, 0xb2, 0xc0};
// -profile:v baseline, 640x360 at 60: 368 coded lines cropped to 360.
const V spsBaseline360p60 = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0xa0, 0x2f, 0xf9, 0x70, 0x11, 0x00, 0x00,
                             0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x78, 0x0f, 0x18, 0x32, 0x48};
// -enc_time_base 1:1000, as for a stream whose frames come with millisecond
// times: tick 1, scale 2000, read as 1000 fps. 640x360.
const V spsMillisecondBase = {0x67, 0x64, 0x00, 0x1e, 0xac, 0xd9, 0x40, 0xa0, 0x2f, 0xf9, 0x70, 0x11, 0x00,
                              0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x07, 0xd0, 0x0f, 0x16, 0x2d, 0x96};
// libx265, 1280x720 at 30.
const V hevcSps720p = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                       0x03, 0x00, 0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2d, 0x16, 0x59, 0x59, 0xa4, 0x93, 0x2b, 0xc0,
                       0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x10};

TEST(StreamInfoSps, ReadsSizeAndFrameRateOfRealEncoders) {
    struct Case {
        const char* what;
        V nal;
        bool hevc;
        int w, h;
        double fps;
    } cases[] = {
        {"x264 high 720p30", sps720p30, false, 1280, 720, 30},
        {"x264 interlaced 1080i25", sps1080i25, false, 1920, 1080, 25},
        {"x264 baseline 360p60", spsBaseline360p60, false, 640, 360, 60},
        {"x265 720p (no timing read)", hevcSps720p, true, 1280, 720, 0},
        {"x264 on a 1 ms time base", spsMillisecondBase, false, 640, 360, 1000},
    };
    for (const auto& c : cases) {
        auto p = c.hevc ? hevcSps(c.nal) : h264Sps(c.nal);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->width, c.w) << c.what;
        EXPECT_EQ(p->height, c.h) << c.what;
        EXPECT_DOUBLE_EQ(p->fps, c.fps) << c.what;
    }
}

TEST(StreamInfoSps, BrokenParameterSetsAreUnknownNeverACrash) {
    // Every cut of every set: a truncated SPS must not produce a size, or at
    // worst the right one when the cut only loses the VUI.
    for (const V* nal : {&sps720p30, &sps1080i25, &spsBaseline360p60, &hevcSps720p}) {
        const bool hevc = nal == &hevcSps720p;
        const auto full = hevc ? hevcSps(*nal) : h264Sps(*nal);
        for (std::size_t n = 0; n < nal->size(); ++n) {
            const V cut(nal->begin(), nal->begin() + static_cast<std::ptrdiff_t>(n));
            const auto p = hevc ? hevcSps(cut) : h264Sps(cut);
            if (p) {
                EXPECT_TRUE(p->width == full->width && p->height == full->height) << n;
            }
        }
    }
    EXPECT_FALSE(h264Sps(V{0x68, 0xff, 0xff, 0xff}));  // a PPS is not an SPS
    EXPECT_FALSE(hevcSps(sps720p30));
    EXPECT_FALSE(h264Sps(V(40, 0x00)));
    V zeros = {0x67};
    zeros.resize(64, 0x00);  // exp-Golomb codes that never end
    EXPECT_FALSE(h264Sps(zeros));
}

TEST(StreamInfoSps, EmulationPreventionBytesAreRemovedOnlyAfterTwoZeros) {
    EXPECT_EQ(unescapeNal(V{0x00, 0x00, 0x03, 0x01, 0x00, 0x03, 0x00, 0x00, 0x03}),
              (V{0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00}));
}

TEST(StreamInfoAdts, ReadsRateAndChannelsOfRealHeaders) {
    // The first 7 bytes of: ffmpeg -f lavfi -i sine=sample_rate=R -ac C -c:a aac -f adts out.aac
    auto a48 = adtsHeader(V{0xff, 0xf1, 0x4c, 0x80, 0x24, 0xff, 0xfc});
    ASSERT_TRUE(a48);
    EXPECT_EQ(a48->sampleRate, 48000);
    EXPECT_EQ(a48->channels, 2);
    auto a44 = adtsHeader(V{0xff, 0xf1, 0x50, 0x40, 0x21, 0x3f, 0xfc});
    ASSERT_TRUE(a44);
    EXPECT_EQ(a44->sampleRate, 44100);
    EXPECT_EQ(a44->channels, 1);

    EXPECT_FALSE(adtsHeader(V{0xff, 0xf1, 0x4c, 0x80, 0x24, 0xff}));        // cut
    EXPECT_FALSE(adtsHeader(V{0xfe, 0xf1, 0x4c, 0x80, 0x24, 0xff, 0xfc}));  // no sync word
    EXPECT_FALSE(adtsHeader(V{0xff, 0xf1, 0x7c, 0x80, 0x24, 0xff, 0xfc}));  // rate index 15
}

TEST(StreamInfoAdts, ChannelConfigurationZeroKeepsTheRateAndReadsTheProgramConfigElement) {
    // The first 16 bytes of: ffmpeg -f lavfi -i sine=sample_rate=48000
    //   -af aformat=channel_layouts=L -c:a aac -f adts out.aac
    // OBS's 2.1, quad, 4.1 and 6.1 have no channel configuration of their own:
    // the layout is in a program config element after the header.
    struct Case {
        const char* layout;
        V head;
        std::optional<int> channels;
    } cases[] = {
        {"2.1", {0xff, 0xf1, 0x4c, 0x00, 0x2c, 0xdf, 0xfc, 0xa0, 0x98, 0x80, 0x20, 0x04, 0x00, 0x0d, 0x4c, 0x61}, 3},
        {"quad", {0xff, 0xf1, 0x4c, 0x00, 0x4a, 0x3f, 0xfc, 0xa0, 0x98, 0x80, 0x80, 0x04, 0x22, 0x0d, 0x4c, 0x61}, 4},
        {"4.1", {0xff, 0xf1, 0x4c, 0x00, 0x38, 0x5f, 0xfc, 0xa0, 0x99, 0x08, 0x80, 0x04, 0x00, 0x11, 0x00, 0x0d}, 5},
        {"6.1", {0xff, 0xf1, 0x4c, 0x00, 0x39, 0xbf, 0xfc, 0xa0, 0x99, 0x09, 0x00, 0x04, 0x00, 0x18, 0x88, 0x0d}, 7},
        {"5.1 (configuration 6)", {0xff, 0xf1, 0x4d, 0x80, 0x2f, 0xdf, 0xfc, 0xde, 0x02, 0x00, 0x4c, 0x61}, 6},
        // Cut after the header: the layout cannot be read, the rate can.
        {"2.1 cut", {0xff, 0xf1, 0x4c, 0x00, 0x2c, 0xdf, 0xfc, 0xa0}, std::nullopt},
        // A coupling channel element in the layout: not a plain one.
        {"2.1 with coupling",
         {0xff, 0xf1, 0x4c, 0x00, 0x2c, 0xdf, 0xfc, 0xa0, 0x98, 0x80, 0x21, 0x04, 0x00, 0x0d, 0x4c, 0x61},
         std::nullopt},
        // Something other than a program config element first.
        {"no element",
         {0xff, 0xf1, 0x4c, 0x00, 0x2c, 0xdf, 0xfc, 0x20, 0x98, 0x80, 0x20, 0x04, 0x00, 0x0d, 0x4c, 0x61},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto a = adtsHeader(c.head);
        ASSERT_TRUE(a) << c.layout;
        EXPECT_EQ(a->sampleRate, 48000) << c.layout;
        EXPECT_EQ(a->channels, c.channels.value_or(0)) << c.layout;
    }
}

// ---- the reader on built streams ------------------------------------------------------

constexpr int videoPID = 0x100, audioPID = 0x101;

V pesHeader(std::int64_t pts, std::uint8_t streamId) { return tsb::timedPesHeader(streamId, pts); }

// One video frame in one packet: a key frame carries AUD, SPS and an IDR slice.
tsb::Packet frame(std::int64_t pts, bool key, bool flagged = true) {
    V p = pesHeader(pts, 0xE0);
    const V aud = {0, 0, 0, 1, 0x09, 0xF0};
    p.insert(p.end(), aud.begin(), aud.end());
    if (key) {
        p.insert(p.end(), {0, 0, 0, 1});
        p.insert(p.end(), sps720p30.begin(), sps720p30.end());
        p.insert(p.end(), {0, 0, 1, 0x65, 0x88, 0x84});
    } else {
        p.insert(p.end(), {0, 0, 1, 0x41, 0x9a});
    }
    tsb::Header h{videoPID, true, 3, 1, key && flagged};
    h.afLength = 1;
    return tsb::packet(h, p);
}

tsb::Packet adtsFrame(std::int64_t pts) {
    V p = pesHeader(pts, 0xC0);
    p.insert(p.end(), {0xff, 0xf1, 0x4c, 0x80, 0x24, 0xff, 0xfc});
    return tsb::packet(tsb::Header{audioPID, true}, p);
}

PmtStreams h264Aac() { return {videoPID, streamType::h264, audioPID, streamType::aacADTS}; }

struct Feed {
    StreamReader r;
    Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

    // seconds of 30 fps video with a key frame every gop frames, and audio.
    // burst: everything arrives at once, as the ingest's first seconds do.
    void run(double seconds, int gop, bool flagged = true, PmtStreams s = h264Aac(), bool burst = false) {
        const int frames = static_cast<int>(seconds * 30);
        for (int i = 0; i < frames; ++i) {
            const std::int64_t pts = 1000 + i * 3000;
            const auto at = burst ? t0 : t0 + std::chrono::milliseconds(i * 1000 / 30);
            r.chunk(Bytes(*tsb::chunk({frame(pts, i % gop == 0, flagged), adtsFrame(pts)})), s, at);
        }
    }
    StreamInfo info() { return r.info(); }
};

TEST(StreamReader, KeyFrameIntervalFromRandomAccessPointsAndTheirPts) {
    for (int gop : {60, 150}) {
        Feed f;
        f.run(16, gop);
        const auto i = f.info();
        ASSERT_TRUE(i.keyframeInterval) << gop;
        EXPECT_DOUBLE_EQ(*i.keyframeInterval, gop / 30.0);
        EXPECT_EQ(i.videoCodec, "h264");
        EXPECT_EQ(i.width, 1280);
        EXPECT_EQ(i.height, 720);
        EXPECT_EQ(i.fps, 30.0);
        EXPECT_EQ(i.audioCodec, "aac");
        EXPECT_EQ(i.sampleRate, 48000);
        EXPECT_EQ(i.channels, 2);
    }
}

TEST(StreamReader, IdrSlicesCountAsKeyFramesWithoutTheFlag) {
    Feed f;
    f.run(8, 60, /*flagged=*/false);
    EXPECT_EQ(f.info().keyframeInterval, 2.0);
}

TEST(StreamReader, TheLongestRecentIntervalIsReported) {
    Feed f;
    f.run(7, 150);  // one 5 s interval, then a stream with 2 s ones
    StreamReader& r = f.r;
    for (int i = 0; i < 130; ++i) {
        const std::int64_t pts = 1000 + (210 + i) * 3000;
        r.chunk(Bytes(*tsb::chunk({frame(pts, i % 60 == 0)})), h264Aac(),
                f.t0 + std::chrono::milliseconds((210 + i) * 1000 / 30));
    }
    EXPECT_EQ(f.info().keyframeInterval, 5.0);
}

TEST(StreamReader, UnknownUntilSeenAndForgottenAfterAPause) {
    Feed f;
    auto none = f.info();
    EXPECT_EQ(none.videoCodec, "");
    EXPECT_FALSE(none.width || none.fps || none.keyframeInterval || none.videoKbps || none.sampleRate);
    f.run(3, 60);
    auto some = f.info();
    EXPECT_TRUE(some.width && some.videoKbps && some.audioKbps);
    EXPECT_EQ(some.keyframeInterval, 2.0);
    // The next chunk comes after a pause: a new stream, known facts start over.
    f.r.chunk(Bytes(*tsb::chunk({adtsFrame(5)})), h264Aac(), f.t0 + std::chrono::seconds(10));
    auto fresh = f.r.info();
    EXPECT_FALSE(fresh.width || fresh.keyframeInterval);
    EXPECT_EQ(fresh.sampleRate, 48000);
}

TEST(StreamReader, CodecNamesFromThePmtAndNoAudioFieldsWithoutAac) {
    Feed f;
    f.run(3, 60, true, {videoPID, streamType::hevc, audioPID, streamType::ac3});
    const auto i = f.info();
    EXPECT_EQ(i.videoCodec, "hevc");
    EXPECT_EQ(i.audioCodec, "ac3");
    EXPECT_FALSE(i.width);  // an H.264 SPS is not read as an HEVC one
    EXPECT_FALSE(i.sampleRate);
}

TEST(StreamReader, GarbageOnTheVideoPidKeepsEverythingBounded) {
    StreamReader r;
    const auto t = Clock::time_point(std::chrono::hours(1));
    V junk(tsPacketSize * 500);
    for (std::size_t k = 0; k < junk.size(); ++k) junk[k] = static_cast<std::uint8_t>(k * 131 + k / 7);
    for (std::size_t k = 0; k < junk.size(); k += tsPacketSize) {
        junk[k] = tsSyncByte;
        junk[k + 1] = static_cast<std::uint8_t>((k / tsPacketSize % 2 ? 0x40 : 0) | (videoPID >> 8));
        junk[k + 2] = videoPID & 0xFF;
    }
    r.chunk(junk, h264Aac(), t);
    const auto i = r.info();
    EXPECT_EQ(i.videoCodec, "h264");
}

// AV1 as ffmpeg's TS muxer writes it (seen with Debian's 5.1 and the 7.1 of
// the Windows release): a private-data stream, video stream id, each PES
// starting with a temporal delimiter OBU. Told by name; nothing else of
// a private stream is taken for it.
TEST(StreamReader, AV1InAPrivateStreamIsToldByName) {
    const auto pes = [](std::uint8_t streamId, V payload) {
        V out = tsb::pesHeader(streamId);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    struct Case {
        const char* what;
        V pes;
        const char* codec;
    } cases[] = {
        {"temporal delimiter, then a sequence header", pes(0xE0, {0x12, 0x00, 0x0A, 0x0D}), "av1"},
        {"private stream 1 (subtitles, AC-3 in DVB)", pes(0xBD, {0x12, 0x00, 0x0A}), ""},
        {"video id, other data", pes(0xE0, {0x00, 0x00, 0x00, 0x01}), ""},
        {"cut short", pes(0xE0, {0x12}), ""},
    };
    PmtStreams streams;
    streams.audioPID = 0x101;
    streams.audioType = streamType::aacADTS;
    streams.privatePID = 0x100;
    for (const auto& c : cases) {
        StreamReader r;
        r.chunk(Bytes(*tsb::chunk({tsb::packet({.pid = 0x100, .pusi = true}, c.pes)})), streams,
                Clock::time_point(std::chrono::hours(1)));
        EXPECT_EQ(r.info().videoCodec, c.codec) << c.what;
    }
}

// ---- realistic streams: whole PES over several packets, audio of its own ---------------

constexpr std::int64_t hz = 90000;
constexpr std::int64_t ptsWrap = std::int64_t{1} << 33;

struct Picture {
    std::int64_t pts, dts;
    int nalType;           // H.264: 5 IDR, 1 other; HEVC: 21 CRA, 8 RASL, 1 trailing
    bool flagged = false;  // random access without IDR (a recovery point)
};

// Frames in decode order: a key frame every gop frames, each on the given
// time in ticks from the first.
std::vector<Picture> pictures(int count, int gop, const std::function<std::int64_t(int)>& at) {
    std::vector<Picture> out;
    for (int i = 0; i < count; ++i) out.push_back({at(i), at(i), i % gop == 0 ? 5 : 1});
    return out;
}

// HEVC with open GOPs at 30 fps: after each CRA but the first come `leading`
// pictures shown before it (RASL), then the trailing ones.
std::vector<Picture> openGops(int count, int gop, int leading) {
    std::vector<Picture> out;
    const std::int64_t delay = leading * 3000;  // PTS never before DTS
    for (int i = 0; i < count; ++i) {
        const int k = i / gop, j = i % gop;
        int shown;
        int type = 1;
        if (j == 0)
            shown = k * gop, type = 21;
        else if (k > 0 && j <= leading)
            shown = k * gop - leading + (j - 1), type = 8;
        else
            shown = k * gop + j - (k > 0 ? leading : 0);
        out.push_back({delay + shown * 3000, std::int64_t{i} * 3000, type});
    }
    return out;
}

struct Source {
    bool hevc = false;
    V sps = sps720p30;
    std::vector<Picture> frames;
    std::size_t frameBytes = 3000;  // elementary-stream bytes of a picture
    std::int64_t start = 126000;    // the first DTS
    // AAC at 48 kHz: ADTS frames of this payload, several to a PES, written
    // this long after the video of the same time (as ffmpeg's muxer does).
    int adtsPayload = 400;
    int framesPerPes = 5;
    std::int64_t audioLag = hz * 7 / 10;
    bool audio = true;

    double videoKbps() const {
        const double seconds = double(frames.back().dts - frames.front().dts) / hz;
        return double(frameBytes) * 8 * double(frames.size() - 1) / seconds / 1000;
    }
    double audioKbps() const { return adtsPayload * 8 * 48000.0 / 1024 / 1000; }
    PmtStreams streams() const {
        return {videoPID, hevc ? streamType::hevc : streamType::h264, audio ? audioPID : -1,
                audio ? streamType::aacADTS : -1};
    }
};

V videoEs(const Source& s, const Picture& p) {
    V es;
    auto nal = [&](const V& n) {
        es.insert(es.end(), {0, 0, 0, 1});
        es.insert(es.end(), n.begin(), n.end());
    };
    const bool key = s.hevc ? p.nalType == 21 : p.nalType == 5;
    if (s.hevc) {
        nal({0x46, 0x01, 0x50});
        if (key) nal(s.sps);
        nal({static_cast<std::uint8_t>(p.nalType << 1), 0x01, 0xAF});
    } else {
        nal({0x09, 0xF0});
        if (key) nal(s.sps);
        nal({static_cast<std::uint8_t>(p.nalType == 5 ? 0x65 : 0x41), 0x88});
    }
    es.resize(std::max(es.size(), s.frameBytes), 0xAA);
    return es;
}

V adts(int payload) {
    const int length = payload + 7;
    V f{0xff,
        0xf1,
        0x4c,
        static_cast<std::uint8_t>(0x80 | (length >> 11)),
        static_cast<std::uint8_t>(length >> 3),
        static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
        0xFC};
    f.resize(static_cast<std::size_t>(length), 0x21);
    return f;
}

// Feeds a source in real time, one chunk per picture with the audio the muxer
// has let out by then, and reports what the reader says at chosen moments.
class Player {
public:
    explicit Player(Source s) : s_(std::move(s)) {}

    // Plays up to `seconds` of the stream's time from its first picture.
    StreamInfo playTo(double seconds) {
        const std::int64_t until = static_cast<std::int64_t>(seconds * hz);
        for (; next_ < s_.frames.size() && s_.frames[next_].dts - s_.frames.front().dts <= until; ++next_) {
            const Picture& p = s_.frames[next_];
            const std::int64_t dts = (s_.start + p.dts) % ptsWrap;
            const std::int64_t pts = (s_.start + p.pts) % ptsWrap;
            const bool key = s_.hevc ? p.nalType == 21 : p.nalType == 5;
            V pes = tsb::timedPesHeader(0xE0, pts, p.pts != p.dts ? std::optional(dts) : std::nullopt);
            const V es = videoEs(s_, p);
            pes.insert(pes.end(), es.begin(), es.end());
            auto packets = tsb::pesPackets(videoPID, pes, key || p.flagged, videoCc_);
            // Audio of up to the lag before this picture.
            while (s_.audio && audioStart(audioPes_) + s_.audioLag <= p.dts) {
                V a = tsb::timedPesHeader(0xC0, (s_.start + audioStart(audioPes_)) % ptsWrap);
                for (int k = 0; k < s_.framesPerPes; ++k) {
                    const V f = adts(s_.adtsPayload);
                    a.insert(a.end(), f.begin(), f.end());
                }
                const auto more = tsb::pesPackets(audioPID, a, false, audioCc_);
                packets.insert(packets.end(), more.begin(), more.end());
                ++audioPes_;
            }
            const auto at = t0 + std::chrono::microseconds((p.dts - s_.frames.front().dts) * 1000 / 90);
            r_.chunk(Bytes(*tsb::chunk(packets)), s_.streams(), at);
        }
        return r_.info();
    }

private:
    std::int64_t audioStart(std::int64_t pes) const { return pes * s_.framesPerPes * 1024 * hz / 48000; }

    Source s_;
    StreamReader r_;
    Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));
    std::size_t next_ = 0;
    std::int64_t audioPes_ = 0;
    int videoCc_ = 0, audioCc_ = 0;
};

std::vector<Picture> thirtyFps(double seconds, int gop = 60) {
    return pictures(static_cast<int>(seconds * 30), gop, [](int i) { return std::int64_t{i} * 3000; });
}

TEST(StreamReaderRates, RightFromTheFirstSecondsAndAcrossTheTimestampWrap) {
    // Where the stream starts within a half-second slot matters to a rate
    // that leaves a partly filled slot in; the wrap of the 33-bit clock
    // (every 26.5 h) must read as any other moment.
    struct Case {
        const char* what;
        std::int64_t start;
    } cases[] = {
        {"starting on a slot boundary", 45000 * 3},     {"starting late in a slot", 45000 * 3 + 40000},
        {"starting early in a slot", 45000 * 3 + 3000}, {"crossing the wrap after 2 s", ptsWrap - 2 * hz - 1234},
        {"crossing the wrap at once", ptsWrap - 3000},
    };
    for (const auto& c : cases) {
        Source s;
        s.frames = thirtyFps(12);
        s.start = c.start;
        s.frameBytes = 12000;  // 2.88 Mbit/s
        Player p(s);
        for (double t = 1.0; t <= 11.5; t += 0.25) {
            const auto i = p.playTo(t);
            ASSERT_TRUE(i.videoKbps) << c.what << " at " << t << " s";
            EXPECT_NEAR(*i.videoKbps, s.videoKbps(), s.videoKbps() * 0.03) << c.what << " at " << t << " s";
            // The audio is written 0.7 s late: its first second comes later.
            if (t < 1.0 + 0.7) continue;
            ASSERT_TRUE(i.audioKbps) << c.what << " at " << t << " s";
            EXPECT_NEAR(*i.audioKbps, s.audioKbps(), s.audioKbps() * 0.05) << c.what << " at " << t << " s";
        }
    }
}

TEST(StreamReaderRates, SteadyAacReadsItsPayloadRateWithoutHeaders) {
    // 400-byte frames at 48 kHz are 150 kbit/s of AAC; the ADTS and PES
    // headers around them are not the encoder's rate.
    for (int perPes : {1, 5, 8}) {
        Source s;
        s.frames = thirtyFps(20);
        s.framesPerPes = perPes;
        Player p(s);
        for (double t = 8; t <= 19; t += 1) {
            const auto i = p.playTo(t);
            ASSERT_TRUE(i.audioKbps) << perPes;
            EXPECT_NEAR(*i.audioKbps, 150, 1) << perPes << " frames to a PES, at " << t << " s";
        }
    }
}

TEST(StreamReaderRates, AudioAloneHasItsRateToo) {
    // A PMT with no video: the audio keeps the reader's time.
    StreamReader r;
    const auto t0 = Clock::time_point(std::chrono::hours(2));
    int cc = 0;
    for (int k = 0; k < 200; ++k) {
        V a = tsb::timedPesHeader(0xC0, 9000 + k * 5 * 1024 * hz / 48000);
        for (int f = 0; f < 5; ++f) {
            const V fr = adts(400);
            a.insert(a.end(), fr.begin(), fr.end());
        }
        r.chunk(Bytes(*tsb::chunk(tsb::pesPackets(audioPID, a, false, cc))), {-1, -1, audioPID, streamType::aacADTS},
                t0 + std::chrono::milliseconds(k * 5 * 1024 * 1000 / 48000));
    }
    const auto i = r.info();
    ASSERT_TRUE(i.audioKbps);
    EXPECT_NEAR(*i.audioKbps, 150, 1);
    EXPECT_FALSE(i.videoKbps);
}

TEST(StreamReaderKeyFrames, IntervalsOfEveryLengthAreReported) {
    // Reported is the longest of the recent intervals, or the time since the
    // last key frame once that is longer and over 2 s: key frames that far
    // apart deserve the warning before the next one comes.
    struct Case {
        const char* what;
        double gopSeconds, readAt;
        std::optional<double> lo, hi;
    } cases[] = {
        {"2 s, before the second key frame", 2, 1.9, std::nullopt, std::nullopt},
        {"2 s", 2, 9, 2.0, 2.0},
        {"4 s, during the first interval", 4, 3.5, 3.4, 3.5},
        {"45 s, after two intervals", 45, 95, 45.0, 45.0},
        {"45 s, during the first interval", 45, 31, 30.9, 31.0},
        {"45 s, early in the third interval", 45, 92, 45.0, 45.0},
        {"never again after the first", 1000, 40, 39.9, 40.0},
    };
    for (const auto& c : cases) {
        Source s;
        s.frameBytes = 200;
        s.audio = false;
        s.frames = thirtyFps(c.readAt + 1, static_cast<int>(c.gopSeconds * 30));
        Player p(s);
        const auto i = p.playTo(c.readAt);
        if (!c.lo) {
            EXPECT_FALSE(i.keyframeInterval) << c.what;
            continue;
        }
        ASSERT_TRUE(i.keyframeInterval) << c.what;
        EXPECT_GE(*i.keyframeInterval, *c.lo) << c.what;
        EXPECT_LE(*i.keyframeInterval, *c.hi) << c.what;
    }
}

TEST(StreamReaderKeyFrames, RandomAccessPointsMomentsApartAreOneKeyFrame) {
    // A second flagged picture right after a key frame (crafted, or a field
    // pair flagged twice) is no interval of 0.
    for (std::int64_t gap : {0, 1, 90, 449}) {
        Source s;
        s.audio = false;
        s.frames = thirtyFps(9);
        // Each key frame gets a twin `gap` ticks later.
        std::vector<Picture> twinned;
        for (const Picture& f : s.frames) {
            twinned.push_back(f);
            if (f.nalType == 5) twinned.push_back({f.pts + gap, f.dts + gap, 5});
        }
        s.frames = twinned;
        Player p(s);
        const auto early = p.playTo(1.5);
        EXPECT_FALSE(early.keyframeInterval) << gap;
        const auto i = p.playTo(8.9);
        ASSERT_TRUE(i.keyframeInterval) << gap;
        EXPECT_DOUBLE_EQ(*i.keyframeInterval, 2.0) << gap;
    }
}

TEST(StreamReaderFrameRate, FromTheFramesOwnTimesWhenTheSpsDisagreesAndRightFromTheStart) {
    const auto ms = [](double fps) {
        return [fps](int i) { return static_cast<std::int64_t>(std::llround(i * 1000.0 / fps)) * 90; };
    };
    struct Case {
        const char* what;
        bool hevc;
        V sps;
        std::vector<Picture> frames;
        double fps;
    } cases[] = {
        {"x264 on a 1 ms time base (its SPS says 1000)", false, spsMillisecondBase, pictures(200, 52, ms(25.7)), 25.7},
        {"x264 at 30, SPS and frames agree", false, sps720p30, thirtyFps(6), 30},
        {"SPS 30 while OBS skips every fifth frame: the setting holds", false, sps720p30,
         pictures(150, 48, [](int i) { return std::int64_t{i + i / 4} * 3000; }), 30},
        {"an SPS at twice the frames' rate (60 for 29.97)", false, spsBaseline360p60,
         pictures(200, 60, [](int i) { return std::int64_t{i} * 3003; }), 29.97},
        {"HEVC with open GOPs", true, hevcSps720p, openGops(200, 60, 3), 30},
        {"HEVC 59.94", true, hevcSps720p, pictures(300, 120, [](int i) { return std::int64_t{i} * 1501 + i / 2; }),
         59.94},
    };
    for (const auto& c : cases) {
        Source s;
        s.hevc = c.hevc;
        s.sps = c.sps;
        s.frames = c.frames;
        s.frameBytes = 300;
        if (c.hevc)
            for (auto& f : s.frames)
                if (f.nalType == 5) f.nalType = 21;
        Player p(s);
        // From the first half second on, through the first key-frame interval.
        for (double t = 0.7; t <= 3.0; t += 0.1) {
            const auto i = p.playTo(t);
            ASSERT_TRUE(i.fps) << c.what << " at " << t << " s";
            EXPECT_NEAR(*i.fps, c.fps, 0.06) << c.what << " at " << t << " s";
        }
    }
}

// Through RTMP every frame's time is rounded to the millisecond: a stream set
// to a common rate reads as that rate, not a hundredth beside it, and one
// that runs at another rate keeps its own.
TEST(StreamReaderFrameRate, ACommonRateOnAMillisecondClockReadsAsItself) {
    const auto ms = [](double fps) {
        return [fps](int i) { return static_cast<std::int64_t>(std::llround(i * 1000.0 / fps)) * 90; };
    };
    const struct {
        double rate;
        double shown;
        double within;  // another rate is as exact as the millisecond lets it be
    } cases[] = {
        {30, 30, 0},
        {60, 60, 0},
        {25, 25, 0},
        {24, 24, 0},
        {50, 50, 0},
        {30000.0 / 1001, 29.97, 0},
        {60000.0 / 1001, 59.94, 0},
        {24000.0 / 1001, 23.98, 0},
        {25.7, 25.7, 0.02},
        {28.5, 28.5, 0.02},
    };
    for (const auto& c : cases) {
        Source s;
        s.sps = spsMillisecondBase;  // no rate of its own to fall back on
        s.frames = pictures(static_cast<int>(c.rate * 8), static_cast<int>(c.rate * 2), ms(c.rate));
        s.frameBytes = 300;
        Player p(s);
        for (double t = 2.5; t <= 7.5; t += 0.25) {
            const auto i = p.playTo(t);
            ASSERT_TRUE(i.fps) << c.rate << " at " << t << " s";
            if (c.within == 0)
                EXPECT_DOUBLE_EQ(*i.fps, c.shown) << c.rate << " at " << t << " s";
            else
                EXPECT_NEAR(*i.fps, c.shown, c.within) << c.rate << " at " << t << " s";
        }
    }
}

TEST(StreamReaderNoVideo, ToldWhileTheInputRunsWithoutPicturesOrWithoutSound) {
    struct Case {
        const char* what;
        bool videoInPmt;
        double videoUntil;  // seconds of the stream that carry pictures
        double readAt;
        bool noVideo;
        bool audioInPmt = true;
        double audioFrom = 0;  // and sound from then on
        bool noAudio = false;
    } cases[] = {
        {"pictures all along", true, 99, 8, false},
        {"no video stream at all, early", false, 0, 3, false},
        {"no video stream at all", false, 0, 6, true},
        {"a video stream that never carries a picture", true, 0, 6, true},
        {"pictures that stopped 3 s ago", true, 5, 8, false},
        {"pictures that stopped 5 s ago", true, 3, 8, true},
        {"no audio stream, early", true, 99, 3, false, false, 0, false},
        {"no audio stream (the ingest dropped it)", true, 99, 5, false, false, 0, true},
        {"an audio stream that carries nothing", true, 99, 5, false, true, 99, true},
        {"sound 1 s late", true, 99, 5, false, true, 1, false},
        {"neither: only the pictures are told", true, 0, 6, true, false, 0, false},
    };
    for (const auto& c : cases) {
        StreamReader r;
        const auto t0 = Clock::time_point(std::chrono::hours(3));
        int vcc = 0, acc = 0;
        const PmtStreams streams{c.videoInPmt ? videoPID : -1, c.videoInPmt ? streamType::h264 : -1,
                                 c.audioInPmt ? audioPID : -1, c.audioInPmt ? streamType::aacADTS : -1};
        for (int k = 0; k <= static_cast<int>(c.readAt * 30); ++k) {
            std::vector<tsb::Packet> pk;
            if (c.videoInPmt && k < c.videoUntil * 30) {
                V pes = tsb::timedPesHeader(0xE0, 9000 + k * 3000);
                pes.insert(pes.end(), {0, 0, 0, 1, 0x09, 0xF0});
                pk = tsb::pesPackets(videoPID, pes, k % 60 == 0, vcc);
            }
            if (c.audioInPmt && k >= c.audioFrom * 30) {
                V a = tsb::timedPesHeader(0xC0, 9000 + k * 3000);
                const V f = adts(200);
                a.insert(a.end(), f.begin(), f.end());
                const auto more = tsb::pesPackets(audioPID, a, false, acc);
                pk.insert(pk.end(), more.begin(), more.end());
            }
            if (pk.empty()) pk.push_back(tsb::nullPacket());
            r.chunk(Bytes(*tsb::chunk(pk)), streams, t0 + std::chrono::milliseconds(k * 1000 / 30));
        }
        EXPECT_EQ(r.info().noVideo, c.noVideo) << c.what;
        EXPECT_EQ(r.info().noAudio, c.noAudio) << c.what;
    }
}

}  // namespace

// ffmpeg's ADTS writer puts the layout's PCE in the first frame only: the
// headers after it (channel configuration 0, no PCE) change nothing, until
// another PCE or a configuration of its own says otherwise.
TEST(StreamReaderAudio, ThePceChannelCountHoldsUntilSomethingSaysOtherwise) {
    const V pce21 = {0xff, 0xf1, 0x4c, 0x00, 0x2c, 0xdf, 0xfc, 0xa0, 0x98, 0x80, 0x20, 0x04, 0x00, 0x0d, 0x4c, 0x61};
    const V pce41 = {0xff, 0xf1, 0x4c, 0x00, 0x38, 0x5f, 0xfc, 0xa0, 0x99, 0x08, 0x80, 0x04, 0x00, 0x11, 0x00, 0x0d};
    const V bare = {0xff, 0xf1, 0x4c, 0x00, 0x2c, 0xdf, 0xfc, 0x20, 0x98, 0x80, 0x20, 0x04, 0x00, 0x0d, 0x4c, 0x61};
    const V stereo = {0xff, 0xf1, 0x4c, 0x80, 0x24, 0xff, 0xfc};
    StreamReader r;
    const auto t0 = Clock::time_point(std::chrono::hours(1));
    std::int64_t pts = 1000;
    auto feed = [&](const V& head) {
        V p = pesHeader(pts, 0xC0);
        p.insert(p.end(), head.begin(), head.end());
        r.chunk(Bytes(*tsb::chunk({tsb::packet(tsb::Header{audioPID, true}, p)})), h264Aac(),
                t0 + std::chrono::milliseconds(pts / 90));
        pts += 1920;
        return r.info().channels;
    };
    EXPECT_EQ(feed(bare), std::nullopt);  // nothing known yet
    EXPECT_EQ(feed(pce21), 3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(feed(bare), 3) << i;
    EXPECT_EQ(feed(pce41), 5);
    EXPECT_EQ(feed(bare), 5);
    EXPECT_EQ(feed(stereo), 2);
    EXPECT_EQ(feed(bare), 2);
}

// x264's intra refresh: one IDR, then recovery points flagged as random
// access but without IDR. No key-frame interval is told for them, only that
// the stream refreshes; a real key frame again gives the interval back.
TEST(StreamReaderKeyFrames, RecoveryPointsAreIntraRefreshNotKeyFrames) {
    struct Case {
        const char* what;
        bool hevc;
        std::vector<int> keys;  // frames that are IDR/IRAP; every 60th is flagged
        double readAt;
        bool intraRefresh;
        std::optional<double> interval;
    } cases[] = {
        {"one IDR, then recovery points", false, {0}, 9, true, std::nullopt},
        {"HEVC: one IRAP, then recovery points", true, {0}, 9, true, std::nullopt},
        {"IDRs at every flag", false, {0, 60, 120, 180, 240}, 9, false, 2.0},
        {"an IDR after the recovery points", false, {0, 240}, 8.5, false, 8.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Source s;
        s.hevc = c.hevc;
        if (c.hevc) s.sps = hevcSps720p;
        s.audio = false;
        s.frames = thirtyFps(c.readAt + 1, 60);
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            const bool key = std::find(c.keys.begin(), c.keys.end(), static_cast<int>(i)) != c.keys.end();
            s.frames[i].nalType = key ? (c.hevc ? 21 : 5) : 1;
            s.frames[i].flagged = i % 60 == 0;
        }
        Player p(s);
        const auto i = p.playTo(c.readAt);
        EXPECT_EQ(i.intraRefresh, c.intraRefresh);
        EXPECT_EQ(i.keyframeInterval, c.interval);
        EXPECT_EQ(i.width, 1280);
    }
}
