// What the input stream carries, read from the TS the hub already sees:
// codecs from the PMT, picture size and frame rate from the sequence
// parameter set or the frames' own timestamps, the key-frame interval from
// random-access points and their PTS, audio format from the ADTS header, and
// bitrates over the last seconds of each stream's own clock.
// Anything that cannot be read stays unknown; memory is bounded.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/param_sets.hpp"
#include "media/ts.hpp"

namespace castrel {

// Unknown values are nullopt (or an empty codec name).
struct StreamInfo {
    // "h264", "hevc", "mpeg2"; "av1" for an AV1 that ffmpeg's TS muxer could
    // only put in a private stream, which the relay cannot carry (noVideo).
    std::string videoCodec;
    std::optional<int> width, height;
    std::optional<double> fps;
    std::optional<double> keyframeInterval;  // seconds, between IDR (HEVC: IRAP) pictures
    // Random-access points with no IDR since the last one (x264's intra
    // refresh): there is no key-frame interval to tell then.
    bool intraRefresh = false;
    std::optional<double> videoKbps;
    std::string audioCodec;  // "aac", "aac-latm", "mp3", "ac3", "eac3"
    std::optional<int> sampleRate, channels;
    std::optional<double> audioKbps;
    // The input has run a while without a picture the relay can carry: OBS
    // sends no video, or one the ingest's ffmpeg cannot read.
    bool noVideo = false;
    // The same for sound: pictures come, and for a while no audio (none in
    // the PMT, the ingest having dropped it, or one that carries nothing).
    bool noAudio = false;
};

// Picture facts from one sequence parameter set (NAL header included,
// emulation-prevention bytes still in). Empty when it cannot be read.
struct PictureFormat {
    int width = 0, height = 0;
    double fps = 0;  // 0 when the SPS carries no timing
};
std::optional<PictureFormat> h264Sps(Bytes nal);
std::optional<PictureFormat> hevcSps(Bytes nal);

struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;  // 0 when the layout is in a channel element we do not read
};
// An ADTS header, and with channel configuration 0 the program config
// element that begins its frame.
std::optional<AudioFormat> adtsHeader(Bytes b);
// The channels a program config element lays out (the element's id bits
// first), when it is a plain one of at most 8 channels.
std::optional<int> aacPceChannels(Bytes b);

// The 33-bit PTS of a PES header, if it has one; its DTS, or the PTS when
// there is no DTS.
std::optional<std::int64_t> pesPts(Bytes pes);
std::optional<std::int64_t> pesDts(Bytes pes);

// The payload of an emulation-prevented NAL unit, with the 0x03 escapes removed.
std::vector<std::uint8_t> unescapeNal(Bytes nal);

// A PES (header included) of a video stream id whose payload begins with an
// AV1 temporal delimiter OBU, as every temporal unit ffmpeg muxes does.
bool av1PesStart(Bytes pes);

const char* videoCodecName(int streamType);
const char* audioCodecName(int streamType);

class StreamReader {
public:
    using Clock = std::chrono::steady_clock;
    // Every packet of a chunk, with the streams the PMT currently names.
    void chunk(Bytes chunk, const PmtStreams& streams, Clock::time_point now);
    StreamInfo info() const;
    // The latest parameter sets of the video, Annex B; empty when not all known.
    std::vector<std::uint8_t> parameterSets() const { return sets_.annexB(); }
    // A new ingest: forget everything.
    void reset();

    // Bytes of a video PES kept for reading its parameter sets and NAL types.
    static constexpr std::size_t pesPrefixLimit = 4096;
    // Intervals between key frames remembered; the longest is reported.
    static constexpr std::size_t intervalsKept = 4;

private:
    // Seen for this long with no video frame the relay can carry: noVideo.
    static constexpr auto noVideoAfter = std::chrono::seconds(4);

    // A 33-bit 90 kHz clock laid out on a continuous line: the wrap at 2^33
    // goes on counting, a jump back or far ahead starts a new line.
    struct Timeline {
        std::optional<std::int64_t> now;
        std::int64_t raw = 0;
        // The unwrapped time of raw; broke is set when the line starts anew.
        std::int64_t advance(std::int64_t t, bool& broke);
        // A time near the line's present (a PTS beside its DTS), unwrapped.
        std::int64_t beside(std::int64_t t) const;
    };

    // Payload bytes per half-second slot of one stream's clock (not of
    // arrival, which comes in bursts). The rate covers the last full slots,
    // the partly filled first one left out.
    class Rate {
    public:
        void add(std::int64_t time, std::int64_t bytes);
        std::optional<double> kbps() const;
        void clear() { *this = Rate(); }

    private:
        static constexpr std::int64_t noSlot = INT64_MIN;
        struct Slot {
            std::int64_t index = noSlot;
            std::int64_t bytes = 0;
        };
        static constexpr std::size_t slotCount = 12;
        static constexpr std::int64_t slotsInWindow = 10;  // 5 s
        std::array<Slot, slotCount> slots_{};
        std::int64_t first_ = noSlot, current_ = noSlot;
    };

    void packet(Bytes pkt);
    void videoPesStart(Bytes payload, bool randomAccess);
    void finishVideoPes();
    void videoFrame(bool key, bool recovery);
    void audioPesStart(Bytes payload);
    void audioData(Bytes es);
    std::optional<double> measuredFps() const;
    void noAudio(StreamInfo& out) const;
    std::optional<double> keyframeInterval() const;

    PmtStreams streams_;
    std::optional<Clock::time_point> lastChunk_;
    std::optional<Clock::time_point> firstChunk_;
    std::optional<Clock::time_point> lastVideo_;
    std::optional<Clock::time_point> lastAudio_;
    // The video PES being collected.
    std::vector<std::uint8_t> pes_;
    // A private stream's PES began as an AV1 temporal unit does.
    bool av1_ = false;
    bool pesOpen_ = false;
    bool pesRandomAccess_ = false;
    bool pesScan_ = false;
    bool sawRandomAccess_ = false;
    std::optional<std::int64_t> pesPts_, pesDts_;  // unwrapped
    std::optional<std::int64_t> videoBook_;        // where its bytes are counted

    std::optional<PictureFormat> picture_;
    std::optional<AudioFormat> audio_;

    Timeline videoClock_;
    std::optional<std::int64_t> lastKeyPts_;
    // A random-access picture without IDR came after the last IDR.
    bool recoveryAfterKey_ = false;
    ParameterSets sets_;
    std::int64_t latestPts_ = 0;                           // the latest picture since the last key frame
    std::array<std::int64_t, intervalsKept> intervals_{};  // 90 kHz ticks
    std::size_t intervalCount_ = 0;
    // Decode times of the latest frames: their spacing is the frame rate.
    static constexpr std::size_t framesKept = 128;
    static constexpr std::size_t framesForRate = 16;
    std::array<std::int64_t, framesKept> frameDts_{};
    std::size_t framesTimed_ = 0;
    Rate videoRate_;

    // Audio keeps its own clock: the muxer writes it late, in PES of several frames.
    Timeline audioClock_;
    Rate audioRate_;
    std::optional<std::int64_t> audioPts_;  // of the open PES, unwrapped
    // ADTS framing across packets: the frames are booked one by one at their
    // own time, their payload without the headers.
    struct Adts {
        bool framed = false;  // in step with the frame headers
        std::array<std::uint8_t, 7> head{};
        std::size_t have = 0;      // header bytes gathered
        std::int64_t skip = 0;     // bytes left of the current frame
        std::int64_t samples = 0;  // since the PES's PTS
    } adts_;
};

}  // namespace castrel
