#include "media/ts.hpp"

#include <algorithm>
#include <cstring>

namespace castrel {

namespace {

// A candidate sync position is good when the next packet's sync byte either
// has not arrived yet or is there too. Only one packet ahead is looked at.
std::size_t firstSyncCandidate(const std::vector<std::uint8_t>& p) {
    const std::size_t n = p.size();
    for (std::size_t i = 1; i < n; ++i) {
        if (p[i] != tsSyncByte) continue;
        if (i + tsPacketSize >= n || p[i + tsPacketSize] == tsSyncByte) return i;
    }
    return n;
}

bool isPacket(Bytes pkt) { return pkt.size() == tsPacketSize; }
bool hasPUSI(Bytes pkt) { return (pkt[1] & 0x40) != 0; }
bool hasAdaptationField(Bytes pkt) { return (pkt[3] & 0x20) != 0; }
unsigned adaptationFieldControl(Bytes pkt) { return (pkt[3] >> 4) & 0x03; }

std::int64_t pid13(std::uint8_t hi, std::uint8_t lo) { return (static_cast<std::int64_t>(hi & 0x1F) << 8) | lo; }
std::size_t len12(std::uint8_t hi, std::uint8_t lo) { return (static_cast<std::size_t>(hi & 0x0F) << 8) | lo; }

}  // namespace

Chunk TsAligner::feed(Bytes in) {
    pending_.insert(pending_.end(), in.begin(), in.end());

    if (!pending_.empty() && pending_.front() != tsSyncByte) {
        const std::size_t skip = firstSyncCandidate(pending_);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
    }

    const std::size_t n = pending_.size() / tsPacketSize * tsPacketSize;
    if (n == 0) return nullptr;

    auto out = std::make_shared<std::vector<std::uint8_t>>(pending_.begin(),
                                                           pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::span<const std::uint8_t> tsPayload(Bytes pkt, bool* hasPayload) {
    if (hasPayload) *hasPayload = false;
    if (!isPacket(pkt)) return {};
    const std::size_t start = hasAdaptationField(pkt) ? 5 + std::size_t{pkt[4]} : 4;
    if (adaptationFieldControl(pkt) == 2 || start >= tsPacketSize) return {};
    if (hasPayload) *hasPayload = true;
    return pkt.subspan(start);
}

Bytes tsPSI(Bytes pkt) {
    if (!isPacket(pkt) || !hasPUSI(pkt)) return {};
    const Bytes payload = tsPayload(pkt);
    if (payload.empty()) return {};

    const std::size_t begin = std::size_t{payload[0]} + 1;
    if (begin + 3 > payload.size()) return {};
    const Bytes rest = payload.subspan(begin);
    const std::size_t sectionLength = len12(rest[1], rest[2]);
    if (sectionLength + 3 > rest.size()) return {};
    if (sectionLength < 9) return {};
    return rest.first(sectionLength + 3);
}

std::int64_t tsPMTPID(Bytes pat) {
    if (pat.empty() || pat[0] != 0x00) return -1;
    // Entries end in front of the CRC_32: offset + 4 <= size - 4.
    for (std::size_t off = 8; off + 8 <= pat.size(); off += 4) {
        const unsigned program = (unsigned{pat[off]} << 8) | pat[off + 1];
        if (program != 0) return pid13(pat[off + 2], pat[off + 3]);
    }
    return -1;
}

namespace {
bool isVideoType(int t) { return t == streamType::mpeg2Video || t == streamType::h264 || t == streamType::hevc; }
bool isAudioType(int t) {
    return t == streamType::mpeg1Audio || t == streamType::mpeg2Audio || t == streamType::aacADTS ||
           t == streamType::aacLATM || t == streamType::ac3 || t == streamType::eac3;
}
}  // namespace

PmtStreams tsStreams(Bytes pmt) {
    PmtStreams out;
    if (pmt.size() < 12 || pmt[0] != 0x02) return out;
    std::size_t off = 12 + len12(pmt[10], pmt[11]);
    // Entries end in front of the CRC_32: offset + 5 <= size - 4.
    while (off + 9 <= pmt.size()) {
        const int type = pmt[off];
        const std::int64_t pid = pid13(pmt[off + 1], pmt[off + 2]);
        if (out.videoPID < 0 && isVideoType(type)) {
            out.videoPID = pid;
            out.videoType = type;
        } else if (out.audioPID < 0 && isAudioType(type)) {
            out.audioPID = pid;
            out.audioType = type;
        } else if (out.privatePID < 0 && type == streamType::privateData) {
            out.privatePID = pid;
        }
        off += 5 + len12(pmt[off + 3], pmt[off + 4]);
    }
    return out;
}

std::int64_t tsVideoPID(Bytes pmt) { return tsStreams(pmt).videoPID; }

}  // namespace castrel
