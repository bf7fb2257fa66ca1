#include "media/param_sets.hpp"

#include <algorithm>

namespace castrel {

namespace {

enum Kind { vps = 0, sps = 1, pps = 2, slice = 3, other = 4 };

Kind kindOf(int videoType, std::uint8_t head) {
    if (videoType == streamType::h264) {
        const int t = head & 0x1F;
        if (t == 7) return sps;
        if (t == 8) return pps;
        return t >= 1 && t <= 5 ? slice : other;
    }
    if (videoType == streamType::hevc) {
        const int t = (head >> 1) & 0x3F;
        if (t == 32) return vps;
        if (t == 33) return sps;
        if (t == 34) return pps;
        return t < 32 ? slice : other;
    }
    return other;
}

// The start of the next 00 00 01 at or after from, or es.size().
std::size_t nextStartCode(Bytes es, std::size_t from) {
    for (std::size_t k = from; k + 2 < es.size(); ++k)
        if (es[k] == 0 && es[k + 1] == 0 && es[k + 2] == 1) return k;
    return es.size();
}

// Bytes of the access unit delimiter (start code included) that opens es, 0 if none.
std::size_t delimiterLength(int videoType, Bytes es) {
    const std::size_t code = es.size() >= 4 && es[0] == 0 && es[1] == 0 && es[2] == 0 && es[3] == 1 ? 4
                             : es.size() >= 3 && es[0] == 0 && es[1] == 0 && es[2] == 1             ? 3
                                                                                                    : 0;
    if (code == 0) return 0;
    if (videoType == streamType::h264 && es.size() >= code + 2 && (es[code] & 0x1F) == 9) return code + 2;
    if (videoType == streamType::hevc && es.size() >= code + 3 && ((es[code] >> 1) & 0x3F) == 35) return code + 3;
    return 0;
}

}  // namespace

void ParameterSets::see(int videoType, Bytes nal) {
    if (nal.empty() || nal.size() > longest) return;
    const Kind k = kindOf(videoType, nal[0]);
    if (k > pps) return;
    if (videoType != type_) clear(), type_ = videoType;
    sets_[k].assign(nal.begin(), nal.end());
}

std::vector<std::uint8_t> ParameterSets::annexB() const {
    std::vector<std::uint8_t> out;
    if (sets_[sps].empty() || sets_[pps].empty() || (type_ == streamType::hevc && sets_[vps].empty())) return out;
    for (const auto& s : sets_) {
        if (s.empty()) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

bool carriesSps(int videoType, Bytes es) {
    for (std::size_t at = nextStartCode(es, 0); at + 3 < es.size(); at = nextStartCode(es, at + 3)) {
        const Kind k = kindOf(videoType, es[at + 3]);
        if (k == sps) return true;
        if (k == slice) return false;
    }
    return false;
}

std::vector<std::uint8_t> withParameterSets(Bytes pkt, int videoType, Bytes sets) {
    std::vector<std::uint8_t> out;
    if (pkt.size() != tsPacketSize || pkt[0] != tsSyncByte || (pkt[1] & 0x40) == 0 || sets.empty()) return out;
    const int afc = (pkt[3] >> 4) & 0x03;
    if ((afc & 0x01) == 0) return out;  // no payload
    const std::size_t afBytes = (afc & 0x02) ? 1 + std::size_t{pkt[4]} : 0;
    if (4 + afBytes >= tsPacketSize) return out;
    const Bytes payload = pkt.subspan(4 + afBytes);
    if (payload.size() < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return out;
    const std::size_t headerBytes = 9 + std::size_t{payload[8]};
    if (headerBytes > payload.size()) return out;
    const Bytes es = payload.subspan(headerBytes);
    if (carriesSps(videoType, es)) return out;

    std::vector<std::uint8_t> data(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(headerBytes));
    // A PES length of 0 (unbounded, as muxers write video) stays so.
    if (const std::size_t length = (std::size_t{data[4]} << 8) | data[5]; length != 0) {
        const std::size_t grown = length + sets.size();
        data[4] = grown > 0xFFFF ? 0 : static_cast<std::uint8_t>(grown >> 8);
        data[5] = grown > 0xFFFF ? 0 : static_cast<std::uint8_t>(grown);
    }
    const std::size_t aud = delimiterLength(videoType, es);
    data.insert(data.end(), es.begin(), es.begin() + static_cast<std::ptrdiff_t>(aud));
    data.insert(data.end(), sets.begin(), sets.end());
    data.insert(data.end(), es.begin() + static_cast<std::ptrdiff_t>(aud), es.end());

    // Packets of 184 bytes after the header, the first one's adaptation field
    // kept; the last filled out with adaptation-field stuffing.
    const std::size_t firstRoom = tsPacketSize - 4 - afBytes;
    const std::size_t count =
        data.size() <= firstRoom ? 1 : 1 + (data.size() - firstRoom + (tsPacketSize - 4) - 1) / (tsPacketSize - 4);
    const int lastCc = pkt[3] & 0x0F;
    std::size_t at = 0;
    out.reserve(count * tsPacketSize);
    for (std::size_t i = 0; i < count; ++i) {
        const bool first = i == 0;
        const std::size_t room = first ? firstRoom : tsPacketSize - 4;
        const std::size_t n = std::min(room, data.size() - at);
        const int cc = (lastCc - static_cast<int>(count - 1 - i) + 16 * 16) & 0x0F;
        const std::size_t begin = out.size();
        out.push_back(tsSyncByte);
        out.push_back(static_cast<std::uint8_t>(first ? pkt[1] : pkt[1] & ~0x40));
        out.push_back(pkt[2]);
        const bool stuffed = n < room;
        const bool hasAf = (first && afBytes > 0) || stuffed;
        out.push_back(static_cast<std::uint8_t>((pkt[3] & 0xC0) | (hasAf ? 0x30 : 0x10) | cc));
        if (first && afBytes > 0) {
            out.insert(out.end(), pkt.begin() + 4, pkt.begin() + 4 + static_cast<std::ptrdiff_t>(afBytes));
            if (stuffed) {
                out[begin + 4] = static_cast<std::uint8_t>(out[begin + 4] + (room - n));
                // A field of length 0 has no flags byte yet: stuffing comes after one.
                if (pkt[4] == 0) out.push_back(0x00);
                out.insert(out.end(), room - n - (pkt[4] == 0 ? 1 : 0), 0xFF);
            }
        } else if (stuffed) {
            const std::size_t af = room - n;  // the length byte included
            out.push_back(static_cast<std::uint8_t>(af - 1));
            if (af > 1) out.push_back(0x00), out.insert(out.end(), af - 2, 0xFF);
        }
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

}  // namespace castrel
