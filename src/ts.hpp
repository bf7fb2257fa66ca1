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
class tsAligner {
public:
    // Returns a chunk of n*188 bytes (n >= 1), or null when fewer than 188
    // bytes are pending after resynchronisation.
    Chunk feed(Bytes in);
    std::size_t pending() const { return pending_.size(); }

private:
    std::vector<std::uint8_t> pending_;
};

// Readers of one 188-byte packet (or of a section from tsPSI). Views, no copies.
std::int64_t tsPID(Bytes pkt);
// The payload bytes, or an empty span when there is none (hasPayload tells
// an empty payload from none where it matters).
std::span<const std::uint8_t> tsPayload(Bytes pkt, bool* hasPayload = nullptr);
bool tsKeyStart(Bytes pkt);
// The PSI section starting in this packet (section_length + 3 bytes), or empty.
Bytes tsPSI(Bytes pkt);
std::int64_t tsPMTPID(Bytes patSection);
std::int64_t tsVideoPID(Bytes pmtSection);

}  // namespace castrel
