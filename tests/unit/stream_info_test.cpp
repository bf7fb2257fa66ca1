// The stream reader's parsers on parameter sets and headers that real
// encoders wrote, and the reader itself on small built streams.
#include "stream_info.hpp"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(adtsHeader(V{0xff, 0xf1, 0x4c, 0x00, 0x24, 0xff, 0xfc}));  // channels in the stream config
}

// ---- the reader on built streams ------------------------------------------------------

constexpr int videoPID = 0x100, audioPID = 0x101;

V pesHeader(std::int64_t pts, std::uint8_t streamId) {
    return {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, 0x80, 0x05,
            static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)), static_cast<std::uint8_t>(pts >> 22),
            static_cast<std::uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<std::uint8_t>(pts >> 7),
            static_cast<std::uint8_t>(((pts << 1) & 0xFE) | 1)};
}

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

TEST(StreamReader, BitratesOverTheLastSecondsOfTheStreamsOwnTime) {
    Feed f;
    f.run(10, 60, true, h264Aac(), /*burst=*/true);
    const auto i = f.info();
    // 30 packets of 184-byte payload a second on each PID, less the
    // adaptation field's 2 bytes on video: 44.16 and 43.68 kbit/s.
    ASSERT_TRUE(i.videoKbps && i.audioKbps);
    EXPECT_NEAR(*i.videoKbps, 43.68, 1.0);
    EXPECT_NEAR(*i.audioKbps, 44.16, 1.0);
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

}  // namespace
