// MPEG transport stream: the packet aligner and stateless readers of packet
// headers and of the PAT and PMT sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace castrel {

constexpr std::size_t tsPacketSize = 188;
constexpr std::uint8_t tsSyncByte = 0x47;

using Bytes = std::span<const std::uint8_t>;
// A chunk: whole TS packets in stream order, never modified once pushed.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// Cuts a byte stream into chunks of whole 188-byte packets.
class TsAligner {
public:
    // Returns a chunk of n*188 bytes (n >= 1), or null when fewer than 188
    // bytes are pending after resynchronisation.
    Chunk feed(Bytes in);
    std::size_t pending() const { return pending_.size(); }

private:
    std::vector<std::uint8_t> pending_;
};

// Readers of one 188-byte packet (or of a section from tsPSI). Views, no
// copies. A span that is not exactly one packet yields nothing (-1, false or
// an empty span), so no reader looks past the bytes it was given.

// Inline: the hub calls these for every packet of every chunk.
inline std::int64_t tsPID(Bytes pkt) {
    if (pkt.size() != tsPacketSize) return -1;
    return (static_cast<std::int64_t>(pkt[1] & 0x1F) << 8) | pkt[2];
}
// The payload bytes, or an empty span when there is none (hasPayload tells
// an empty payload from none where it matters).
std::span<const std::uint8_t> tsPayload(Bytes pkt, bool* hasPayload = nullptr);
// A PES start at a random-access point: PUSI, an adaptation field of
// non-zero length, and its random_access_indicator.
inline bool tsKeyStart(Bytes pkt) {
    if (pkt.size() != tsPacketSize) return false;
    return (pkt[1] & 0x40) != 0 && (pkt[3] & 0x20) != 0 && pkt[4] != 0 && (pkt[5] & 0x40) != 0;
}
// The PSI section starting in this packet (section_length + 3 bytes), or empty.
Bytes tsPSI(Bytes pkt);
std::int64_t tsPMTPID(Bytes patSection);
std::int64_t tsVideoPID(Bytes pmtSection);

// PMT stream types the relay and the page tell apart.
namespace streamType {
inline constexpr int mpeg2Video = 0x02;
inline constexpr int mpeg1Audio = 0x03;
inline constexpr int mpeg2Audio = 0x04;
inline constexpr int privateData = 0x06;
inline constexpr int aacADTS = 0x0F;
inline constexpr int aacLATM = 0x11;
inline constexpr int h264 = 0x1B;
inline constexpr int hevc = 0x24;
inline constexpr int ac3 = 0x81;
inline constexpr int eac3 = 0x87;
}  // namespace streamType

// The first video and the first audio stream a PMT announces, in PMT order;
// -1 for what it does not announce.
struct PmtStreams {
    std::int64_t videoPID = -1;
    int videoType = -1;
    std::int64_t audioPID = -1;
    int audioType = -1;
    // The first private-data stream (type 0x06): where ffmpeg's TS muxer
    // puts a video it has no stream type for (AV1 before ffmpeg 8).
    std::int64_t privatePID = -1;
    bool operator==(const PmtStreams&) const = default;
};
PmtStreams tsStreams(Bytes pmtSection);

}  // namespace castrel
