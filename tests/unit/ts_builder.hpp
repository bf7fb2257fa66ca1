// A small builder of MPEG-TS packets for tests: PAT, PMT, PES starts with or
// without the random-access flag, adaptation fields of a chosen length, and
// plain continuation packets. Sections carry a real CRC_32.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "media/ts.hpp"

namespace tsb {

using Packet = std::array<std::uint8_t, castrel::tsPacketSize>;
using ByteVec = std::vector<std::uint8_t>;

constexpr std::uint8_t streamMPEG2Video = 0x02;
constexpr std::uint8_t streamAAC = 0x0F;
constexpr std::uint8_t streamH264 = 0x1B;
constexpr std::uint8_t streamHEVC = 0x24;
constexpr std::uint8_t streamMP3 = 0x03;

inline std::uint32_t crc32mpeg(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

struct Header {
    int pid = 0;
    bool pusi = false;
    // adaptation_field_control; 1 = payload only, 2 = adaptation only, 3 = both, 0 = reserved.
    int afc = 1;
    // adaptation_field_length when afc has bit 2 set; the field is filled
    // with its flags byte and 0xFF stuffing.
    int afLength = 0;
    bool randomAccess = false;
    int cc = 0;
};

// One packet: header, optional adaptation field, then payload bytes; the rest
// of the packet is 0xFF stuffing.
inline Packet packet(const Header& h, const ByteVec& payload = {}) {
    Packet p;
    p.fill(0xFF);
    p[0] = castrel::tsSyncByte;
    p[1] = static_cast<std::uint8_t>((h.pusi ? 0x40 : 0) | ((h.pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(h.pid & 0xFF);
    p[3] = static_cast<std::uint8_t>(((h.afc & 3) << 4) | (h.cc & 0x0F));
    std::size_t at = 4;
    if (h.afc & 2) {
        p[4] = static_cast<std::uint8_t>(h.afLength);
        if (h.afLength > 0) p[5] = h.randomAccess ? 0x40 : 0x00;
        at = 5 + static_cast<std::size_t>(h.afLength);
    }
    for (std::size_t i = 0; i < payload.size() && at + i < p.size(); ++i) p[at + i] = payload[i];
    return p;
}

// A section (table_id, section_length, body, CRC_32) from its body bytes:
// everything after the length field up to the CRC.
inline ByteVec section(std::uint8_t tableId, const ByteVec& body) {
    const std::size_t sectionLength = body.size() + 4;
    ByteVec s{tableId, static_cast<std::uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F)),
              static_cast<std::uint8_t>(sectionLength & 0xFF)};
    s.insert(s.end(), body.begin(), body.end());
    const std::uint32_t crc = crc32mpeg(s.data(), s.size());
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<std::uint8_t>(crc >> sh));
    return s;
}

struct Program {
    int number;
    int pmtPid;
};

inline ByteVec patSection(std::initializer_list<Program> programs, std::uint8_t tableId = 0x00) {
    ByteVec body{0x00, 0x01, 0xC1, 0x00, 0x00};  // transport_stream_id 1, version 0, current
    for (const auto& pr : programs) {
        body.push_back(static_cast<std::uint8_t>(pr.number >> 8));
        body.push_back(static_cast<std::uint8_t>(pr.number & 0xFF));
        body.push_back(static_cast<std::uint8_t>(0xE0 | ((pr.pmtPid >> 8) & 0x1F)));
        body.push_back(static_cast<std::uint8_t>(pr.pmtPid & 0xFF));
    }
    return section(tableId, body);
}

struct Stream {
    std::uint8_t type;
    int pid;
    int esInfoLength = 0;
};

inline ByteVec pmtSection(std::initializer_list<Stream> streams, int pcrPid = 0x100, int programInfoLength = 0,
                          std::uint8_t tableId = 0x02) {
    ByteVec body{0x00,
                 0x01,
                 0xC1,
                 0x00,
                 0x00,
                 static_cast<std::uint8_t>(0xE0 | ((pcrPid >> 8) & 0x1F)),
                 static_cast<std::uint8_t>(pcrPid & 0xFF),
                 static_cast<std::uint8_t>(0xF0 | ((programInfoLength >> 8) & 0x0F)),
                 static_cast<std::uint8_t>(programInfoLength & 0xFF)};
    body.insert(body.end(), static_cast<std::size_t>(programInfoLength), 0x00);
    for (const auto& st : streams) {
        body.push_back(st.type);
        body.push_back(static_cast<std::uint8_t>(0xE0 | ((st.pid >> 8) & 0x1F)));
        body.push_back(static_cast<std::uint8_t>(st.pid & 0xFF));
        body.push_back(static_cast<std::uint8_t>(0xF0 | ((st.esInfoLength >> 8) & 0x0F)));
        body.push_back(static_cast<std::uint8_t>(st.esInfoLength & 0xFF));
        body.insert(body.end(), static_cast<std::size_t>(st.esInfoLength), 0x00);
    }
    return section(tableId, body);
}

// A PSI packet: PUSI set, pointer_field, then the section.
inline Packet psiPacket(int pid, const ByteVec& sec, std::uint8_t pointerField = 0) {
    ByteVec payload{pointerField};
    payload.insert(payload.end(), pointerField, 0xAA);
    payload.insert(payload.end(), sec.begin(), sec.end());
    return packet({.pid = pid, .pusi = true}, payload);
}

inline Packet pat(std::initializer_list<Program> programs) { return psiPacket(0, patSection(programs)); }
inline Packet pmt(int pmtPid, std::initializer_list<Stream> streams) { return psiPacket(pmtPid, pmtSection(streams)); }

inline ByteVec pesHeader(std::uint8_t streamId) {
    return {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
}

// A video packet that starts a PES; a random-access one carries an
// adaptation field with random_access_indicator set.
inline Packet pesStart(int pid, bool randomAccess, int cc = 0) {
    if (randomAccess)
        return packet({.pid = pid, .pusi = true, .afc = 3, .afLength = 1, .randomAccess = true, .cc = cc},
                      pesHeader(0xE0));
    return packet({.pid = pid, .pusi = true, .cc = cc}, pesHeader(0xE0));
}

// A PES header with its PTS, and a DTS when one is given.
inline ByteVec timedPesHeader(std::uint8_t streamId, std::int64_t pts, std::optional<std::int64_t> dts = {}) {
    auto stamp = [](ByteVec& out, int prefix, std::int64_t t) {
        out.push_back(static_cast<std::uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
        out.push_back(static_cast<std::uint8_t>(t >> 22));
        out.push_back(static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1));
        out.push_back(static_cast<std::uint8_t>(t >> 7));
        out.push_back(static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1));
    };
    ByteVec h{0x00,
              0x00,
              0x01,
              streamId,
              0x00,
              0x00,
              0x80,
              static_cast<std::uint8_t>(dts ? 0xC0 : 0x80),
              static_cast<std::uint8_t>(dts ? 10 : 5)};
    stamp(h, dts ? 3 : 2, pts);
    if (dts) stamp(h, 1, *dts);
    return h;
}

// The packets of one whole PES: the first flagged random-access if asked, the
// last filled out by its adaptation field, continuity counters from cc on.
inline std::vector<Packet> pesPackets(int pid, const ByteVec& pes, bool randomAccess, int& cc) {
    std::vector<Packet> out;
    std::size_t at = 0;
    while (at < pes.size() || out.empty()) {
        Header h{.pid = pid, .pusi = out.empty(), .cc = cc++ & 0x0F};
        std::size_t room = 184;
        if (out.empty() && randomAccess) h.afc = 3, h.afLength = 1, h.randomAccess = true, room = 182;
        const std::size_t n = std::min(room, pes.size() - at);
        if (n < room) {
            // Stuffing in the adaptation field, so the payload is exactly the PES.
            h.afc = 3;
            h.afLength = static_cast<int>(183 - n);
        }
        out.push_back(packet(h, ByteVec(pes.begin() + static_cast<std::ptrdiff_t>(at),
                                        pes.begin() + static_cast<std::ptrdiff_t>(at + n))));
        at += n;
    }
    return out;
}

// A PES continuation packet (PUSI clear, payload only).
inline Packet pesData(int pid, int cc = 0, std::uint8_t fill = 0x5A) {
    return packet({.pid = pid, .cc = cc}, ByteVec(184, fill));
}

inline Packet audio(int pid, bool pusi = true, int cc = 0) {
    return pusi ? packet({.pid = pid, .pusi = true, .cc = cc}, pesHeader(0xC0))
                : packet({.pid = pid, .cc = cc}, ByteVec(184, 0x3C));
}

inline Packet nullPacket() { return packet({.pid = 0x1FFF}, ByteVec(184, 0xFF)); }

inline ByteVec concat(std::initializer_list<Packet> pkts) {
    ByteVec out;
    for (const auto& p : pkts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline ByteVec concat(const std::vector<Packet>& pkts) {
    ByteVec out;
    for (const auto& p : pkts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline castrel::Chunk chunk(const std::vector<Packet>& pkts) { return std::make_shared<const ByteVec>(concat(pkts)); }
inline castrel::Chunk chunk(std::initializer_list<Packet> pkts) {
    return std::make_shared<const ByteVec>(concat(pkts));
}
inline castrel::Chunk chunkOf(ByteVec bytes) { return std::make_shared<const ByteVec>(std::move(bytes)); }

// Default PIDs of the realistic stream below.
constexpr int pmtPID = 0x1000;
constexpr int videoPID = 0x100;
constexpr int audioPID = 0x101;

// A realistic 40-packet (7520-byte) chunk: PAT, PMT, a random-access video PES
// start, video payload, a second (non-random-access) PES start, and audio.
inline std::vector<Packet> realisticPackets() {
    std::vector<Packet> v;
    v.push_back(pat({{1, pmtPID}}));
    v.push_back(pmt(pmtPID, {{streamH264, videoPID}, {streamAAC, audioPID}}));
    int vcc = 0, acc = 0;
    v.push_back(pesStart(videoPID, true, vcc++));
    for (int i = 0; i < 16; ++i) v.push_back(pesData(videoPID, vcc++));
    v.push_back(audio(audioPID, true, acc++));
    v.push_back(audio(audioPID, false, acc++));
    v.push_back(pesStart(videoPID, false, vcc++));
    for (int i = 0; i < 16; ++i) v.push_back(pesData(videoPID, vcc++));
    v.push_back(audio(audioPID, true, acc++));
    v.push_back(audio(audioPID, false, acc++));
    return v;  // 40 packets
}

}  // namespace tsb
