// The parameter sets of an H.264 or HEVC stream, kept as they pass, and put
// in front of a random-access picture that comes without them (a recovery
// point of intra refresh), so that a relay child starting there can decode.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "media/ts.hpp"

namespace castrel {

// The latest VPS, SPS and PPS seen (HEVC; H.264 has no VPS), each whole.
class ParameterSets {
public:
    // One NAL unit (its header first, no start code) of a stream of this PMT type.
    void see(int videoType, Bytes nal);
    // Annex B bytes (VPS, SPS, PPS, each after a 4-byte start code); empty
    // until an SPS and a PPS are known.
    std::vector<std::uint8_t> annexB() const;
    void clear() { *this = ParameterSets(); }

    // Longer NAL units are not kept: no encoder writes such parameter sets.
    static constexpr std::size_t longest = 1024;

private:
    int type_ = -1;
    std::array<std::vector<std::uint8_t>, 3> sets_;  // VPS, SPS, PPS
};

// Whether the elementary-stream bytes of an access unit's start carry an SPS
// before its first slice.
bool carriesSps(int videoType, Bytes es);

// The PES-starting packet of a random-access picture, with sets put in
// after its PES header (and after its access unit delimiter, which must come
// first): as many packets as that takes, the first keeping the adaptation
// field, the last keeping the continuity counter, so the packets after it
// follow on. Empty when the packet is not a PES start it can read, or when
// it carries an SPS already.
std::vector<std::uint8_t> withParameterSets(Bytes keyPacket, int videoType, Bytes sets);

}  // namespace castrel
