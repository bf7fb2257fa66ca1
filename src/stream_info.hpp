// What the input stream carries, read from the TS the hub already sees:
// codecs from the PMT, picture size and frame rate from the sequence
// parameter set, the key-frame interval from random-access points and their
// PTS, audio format from the ADTS header, and bitrates over the last seconds.
// Anything that cannot be read stays unknown; memory is bounded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ts.hpp"

namespace castrel {

// Unknown values are nullopt (or an empty codec name).
struct StreamInfo {
    std::string videoCodec;  // "h264", "hevc", "mpeg2"
    std::optional<int> width, height;
    std::optional<double> fps;
    std::optional<double> keyframeInterval;  // seconds
    std::optional<double> videoKbps;
    std::string audioCodec;  // "aac", "aac-latm", "mp3", "ac3", "eac3"
    std::optional<int> sampleRate, channels;
    std::optional<double> audioKbps;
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
    int sampleRate = 0, channels = 0;
};
std::optional<AudioFormat> adtsHeader(Bytes b);

// The 33-bit PTS of a PES header, if it has one; its DTS, or the PTS when
// there is no DTS.
std::optional<std::int64_t> pesPts(Bytes pes);
std::optional<std::int64_t> pesDts(Bytes pes);

// The payload of an emulation-prevented NAL unit, with the 0x03 escapes removed.
std::vector<std::uint8_t> unescapeNal(Bytes nal);

const char* videoCodecName(int streamType);
const char* audioCodecName(int streamType);

class StreamReader {
public:
    using Clock = std::chrono::steady_clock;
    // Every packet of a chunk, with the streams the PMT currently names.
    void chunk(Bytes chunk, const PmtStreams& streams, Clock::time_point now);
    StreamInfo info() const;
    // A new ingest: forget everything.
    void reset();

    // Bytes of a video PES kept for reading its parameter sets and NAL types.
    static constexpr std::size_t pesPrefixLimit = 4096;
    // Intervals between key frames remembered; the longest is reported.
    static constexpr std::size_t intervalsKept = 4;

private:
    void packet(Bytes pkt);
    void videoPesStart(Bytes payload, bool randomAccess);
    void finishVideoPes();
    void audioPesStart(Bytes payload);
    void addBytes(bool video, std::size_t n);
    void advanceClock(std::optional<std::int64_t> decodeTime);
    std::optional<double> kbps(bool video) const;

    PmtStreams streams_;
    std::optional<Clock::time_point> lastChunk_;
    // The video PES being collected.
    std::vector<std::uint8_t> pes_;
    bool pesOpen_ = false;
    bool pesRandomAccess_ = false;
    bool pesScan_ = false;
    bool sawRandomAccess_ = false;
    std::optional<std::int64_t> pesPts_;

    std::optional<PictureFormat> picture_;
    std::optional<AudioFormat> audio_;
    std::optional<std::int64_t> lastKeyPts_;
    std::array<std::int64_t, intervalsKept> intervals_{};  // 90 kHz ticks
    std::size_t intervalCount_ = 0;
    std::int64_t framesSinceKey_ = 0;
    std::optional<double> fpsFromPts_;

    // Payload bytes per half-second slot of the stream's own decode time
    // (not of arrival, which comes in bursts); the rate covers the last full slots.
    std::optional<std::int64_t> clock_;  // 90 kHz
    struct Slot {
        std::int64_t index = -1;
        std::int64_t video = 0, audio = 0;
    };
    static constexpr std::size_t slotCount = 12;
    static constexpr std::int64_t slotsInWindow = 10;  // 5 s
    std::array<Slot, slotCount> slots_{};
    std::int64_t firstSlot_ = -1;
    std::optional<std::size_t> slot_;  // the current one
};

}  // namespace castrel
