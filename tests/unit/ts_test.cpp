#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "media/ts.hpp"
#include "ts_builder.hpp"

using namespace castrel;
using tsb::ByteVec;
using tsb::Packet;

namespace {

// A run of bytes that are never 0x47, so only the sync bytes we place count.
ByteVec noise(std::size_t n, std::uint8_t v = 0x00) { return ByteVec(n, v); }

ByteVec operator+(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Distinct packets, so a wrongly cut chunk shows in the content.
Packet marked(int i) { return tsb::packet({.pid = 0x200 + i}, ByteVec(184, static_cast<std::uint8_t>(i))); }
ByteVec packets(int from, int count) {
    ByteVec out;
    for (int i = from; i < from + count; ++i) {
        const Packet p = marked(i);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

// ---- TsAligner -------------------------------------------------------------------

struct FeedStep {
    ByteVec in;
    std::optional<ByteVec> out;  // nullopt: no chunk
    std::size_t pending;
};
struct AlignCase {
    std::string name;
    std::vector<FeedStep> steps;
};

std::vector<AlignCase> alignCases() {
    const ByteVec p0 = packets(0, 1), p1 = packets(1, 1), p2 = packets(2, 1);
    const ByteVec forty = packets(0, 40);
    // A stray 0x47 followed by a packet's worth of bytes without one.
    ByteVec falseSync = ByteVec{0x47} + noise(187, 0x11);
    std::vector<AlignCase> c;

    c.push_back({"empty input, nothing pending", {{{}, std::nullopt, 0}}});
    c.push_back({"187 bytes wait for the 188th",
                 {{ByteVec(p0.begin(), p0.end() - 1), std::nullopt, 187}, {ByteVec(p0.end() - 1, p0.end()), p0, 0}}});
    c.push_back({"aligned 7520 bytes make one chunk of 40", {{forty, forty, 0}}});
    c.push_back({"no sync byte at all is discarded whole", {{noise(1000, 0x12), std::nullopt, 0}}});
    c.push_back({"candidate without a packet ahead is taken unconfirmed",
                 {{ByteVec{0x00, 0x47} + noise(100), std::nullopt, 101},
                  // The unconfirmed start is not looked at again: it is cut as is.
                  {noise(87, 0x33), ByteVec{0x47} + noise(100) + noise(87, 0x33), 0}}});
    c.push_back({"candidate refuted one packet ahead is passed over",
                 // 0x47 at 1 (its +188 is 0x11), the real packet starts at 3.
                 {{ByteVec{0x00, 0x47, 0x00} + p0 + p1, p0 + p1, 0}}});
    {
        // Bytes: noise(2), 0x47 at 2, then data such that 2+188 = 190 is 0x47.
        ByteVec in = noise(2) + p0 + p1;  // 0x47 at 2 and 190 confirmed
        c.push_back({"confirmed candidate ahead of noise", {{in, p0 + p1, 0}}});
    }
    {
        // A candidate whose +188 is 0x47 but +376 is not: one packet ahead is all
        // that is looked at, so it is accepted.
        ByteVec in = ByteVec{0x01} + p0 + ByteVec{0x47} + noise(187, 0x01) + noise(50, 0x02);
        ByteVec want = p0 + ByteVec{0x47} + noise(187, 0x01);
        c.push_back({"confirmation looks exactly one packet ahead", {{in, want, 50}}});
    }
    {
        // Candidate at i with i + 188 == size: the byte ahead has not arrived.
        ByteVec in = noise(5) + ByteVec{0x47} + noise(187, 0x01);  // size 193, i = 5
        c.push_back({"byte ahead missing by exactly one", {{in, ByteVec{0x47} + noise(187, 0x01), 0}}});
    }
    {
        // Candidate at i with i + 188 == size - 1: the byte ahead is present and
        // is not 0x47, so it is refuted; nothing else qualifies.
        ByteVec in = noise(5) + ByteVec{0x47} + noise(188, 0x01);
        c.push_back({"byte ahead present and wrong refutes", {{in, std::nullopt, 0}}});
    }
    c.push_back({"sync byte as the last byte stays pending", {{noise(10) + ByteVec{0x47}, std::nullopt, 1}}});
    {
        // Aligned start: later packets are not checked, even when broken.
        ByteVec in = p0 + noise(188, 0x01) + p1;
        c.push_back({"aligned start cuts later broken packets unchanged", {{in, in, 0}}});
    }
    c.push_back({"realignment waits for a call that starts unaligned",
                 {{p0 + noise(50, 0x01), p0, 50}, {noise(10, 0x02) + p1 + p2, p1 + p2, 0}}});
    c.push_back({"false candidate refuted, the later real one found",
                 {{ByteVec{0x00} + falseSync + ByteVec{0x00} + p0 + p1,
                   // 0x47 at 1 is refuted (byte 189 is 0x00); the 0x47 at 190 is
                   // confirmed by the one at 378.
                   p0 + p1, 0}}});
    return c;
}

TEST(TsAligner, CutsAndResynchronises) {
    for (const auto& tc : alignCases()) {
        SCOPED_TRACE(tc.name);
        TsAligner a;
        for (std::size_t i = 0; i < tc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& st = tc.steps[i];
            const Chunk out = a.feed(st.in);
            if (st.out) {
                ASSERT_TRUE(out);
                EXPECT_EQ(*out, *st.out);
                EXPECT_EQ(out->size() % tsPacketSize, 0u);
            } else {
                EXPECT_FALSE(out);
            }
            EXPECT_EQ(a.pending(), st.pending);
        }
    }
}

TEST(TsAligner, CopiesInputSoTheReadBufferMayBeReused) {
    ByteVec buf = packets(0, 2);
    const ByteVec want = buf;
    TsAligner a;
    // First read: one packet and a part of the next.
    Chunk first = a.feed(Bytes(buf).first(300));
    for (std::size_t i = 0; i < 300; ++i) buf[i] = 0xEE;  // the caller reuses its buffer
    Chunk second = a.feed(Bytes(buf).subspan(300));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, ByteVec(want.begin(), want.begin() + 188));
    EXPECT_EQ(*second, ByteVec(want.begin() + 188, want.end()));
}

TEST(TsAligner, ChunksAreExactlySizedAndIndependent) {
    TsAligner a;
    const ByteVec in = packets(0, 3) + noise(100, 0x01);
    Chunk c1 = a.feed(in);
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->size(), 3 * tsPacketSize);
    EXPECT_EQ(c1->capacity(), c1->size());
    const ByteVec keep = *c1;
    a.feed(noise(88, 0x02));  // completes a (garbage) packet that comes out next
    EXPECT_EQ(*c1, keep);     // the first chunk is untouched
}

// ---- packet readers ---------------------------------------------------------------

TEST(TsReaders, PID) {
    struct Case {
        int pid;
        bool pusi;
    };
    for (auto [pid, pusi] :
         {Case{0, false}, Case{0, true}, Case{0x100, true}, Case{0x1FFF, true}, Case{0x1000, false}}) {
        Packet p = tsb::packet({.pid = pid, .pusi = pusi});
        p[1] |= 0x80;  // transport_error_indicator is not part of the PID
        EXPECT_EQ(tsPID(p), pid);
    }
    EXPECT_EQ(tsPID(Bytes(tsb::nullPacket()).first(187)), -1) << "not a packet";
}

TEST(TsReaders, PayloadBounds) {
    struct Case {
        std::string name;
        tsb::Header h;
        bool has;
        std::size_t start;  // when has
    };
    const std::vector<Case> cases = {
        {"payload only", {.afc = 1}, true, 4},
        {"control 0 reads as payload from byte 4", {.afc = 0}, true, 4},
        {"adaptation length 0", {.afc = 3, .afLength = 0}, true, 5},
        {"adaptation length 10", {.afc = 3, .afLength = 10}, true, 15},
        {"adaptation length 182 leaves one byte", {.afc = 3, .afLength = 182}, true, 187},
        {"adaptation length 183 leaves none", {.afc = 3, .afLength = 183}, false, 0},
        {"adaptation length 255 leaves none", {.afc = 3, .afLength = 255}, false, 0},
        {"control 2 has no payload", {.afc = 2, .afLength = 0}, false, 0},
        {"control 2 with a short field has no payload", {.afc = 2, .afLength = 10}, false, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Packet p = tsb::packet(tc.h);
        bool has = !tc.has;
        const auto pl = tsPayload(p, &has);
        EXPECT_EQ(has, tc.has);
        if (tc.has) {
            EXPECT_EQ(pl.data(), p.data() + tc.start) << "a view into the packet";
            EXPECT_EQ(pl.size(), tsPacketSize - tc.start);
        } else {
            EXPECT_TRUE(pl.empty());
        }
    }
}

TEST(TsReaders, KeyStart) {
    struct Case {
        std::string name;
        tsb::Header h;
        bool want;
    };
    const std::vector<Case> cases = {
        {"random-access PES start", {.pusi = true, .afc = 3, .afLength = 1, .randomAccess = true}, true},
        {"adaptation only, random access", {.pusi = true, .afc = 2, .afLength = 183, .randomAccess = true}, true},
        {"PES start without adaptation field", {.pusi = true, .afc = 1}, false},
        {"adaptation field of length 0", {.pusi = true, .afc = 3, .afLength = 0}, false},
        {"PUSI clear with random access set", {.pusi = false, .afc = 3, .afLength = 1, .randomAccess = true}, false},
        {"random access clear", {.pusi = true, .afc = 3, .afLength = 7, .randomAccess = false}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Packet p = tsb::packet(tc.h);
        if (tc.h.afLength == 0) p[5] = 0x40;  // a stray flag beyond a 0-length field must not count
        EXPECT_EQ(tsKeyStart(p), tc.want);
    }
}

// ---- sections ---------------------------------------------------------------------

TEST(TsReaders, SectionBounds) {
    const ByteVec pat1 = tsb::patSection({{1, 0x1000}});
    ASSERT_EQ(pat1.size(), 16u);  // section_length 13

    struct Case {
        std::string name;
        Packet pkt;
        std::ptrdiff_t at;  // offset of the section in the packet, -1 for none
        std::size_t size;
    };
    auto withLength = [&](int sectionLength) {
        Packet p = tsb::psiPacket(0, pat1);
        p[5 + 1] = static_cast<std::uint8_t>(0xB0 | (sectionLength >> 8));
        p[5 + 2] = static_cast<std::uint8_t>(sectionLength & 0xFF);
        return p;
    };
    Packet clearPUSI = tsb::psiPacket(0, pat1);
    clearPUSI[1] &= ~0x40;
    Packet af182 = tsb::packet({.pid = 0, .pusi = true, .afc = 3, .afLength = 182}, {0x00});
    ByteVec tail = pat1;
    Packet lateSection = tsb::packet({.pid = 0, .pusi = true, .afc = 3, .afLength = 183 - 1 - 16}, {});
    // Section ending exactly at byte 187: pointer at 5 + af, section at its end.
    {
        const std::size_t start = 188 - 16;
        lateSection[start - 1] = 0x00;  // pointer_field
        std::copy(tail.begin(), tail.end(), lateSection.begin() + static_cast<std::ptrdiff_t>(start));
    }
    Packet pointerNearEnd = tsb::psiPacket(0, {});
    pointerNearEnd[4] = 181;  // the section would start 2 bytes before the end

    const std::vector<Case> cases = {
        {"PAT with pointer 0", tsb::psiPacket(0, pat1), 5, 16},
        {"pointer_field 5 skips 5 bytes", tsb::psiPacket(0, pat1, 5), 10, 16},
        {"PUSI clear", clearPUSI, -1, 0},
        {"adaptation 182 leaves only the pointer", af182, -1, 0},
        {"adaptation 183 leaves nothing", tsb::packet({.pid = 0, .pusi = true, .afc = 3, .afLength = 183}), -1, 0},
        {"control 2", tsb::packet({.pid = 0, .pusi = true, .afc = 2, .afLength = 183}), -1, 0},
        {"section_length 8 is too short", withLength(8), -1, 0},
        {"section_length 9 is the least", withLength(9), 5, 12},
        {"section_length 180 ends exactly at the packet end", withLength(180), 5, 183},
        {"section_length 181 ends past the packet", withLength(181), -1, 0},
        {"section_length 4095", withLength(4095), -1, 0},
        {"section ending at byte 187", lateSection, 188 - 16, 16},
        {"fewer than 3 bytes after the pointer", pointerNearEnd, -1, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Bytes s = tsPSI(tc.pkt);
        if (tc.at < 0) {
            EXPECT_TRUE(s.empty());
        } else {
            EXPECT_EQ(s.data(), tc.pkt.data() + tc.at);
            EXPECT_EQ(s.size(), tc.size);
        }
    }
}

TEST(TsReaders, PMTPIDFromPAT) {
    struct Case {
        std::string name;
        ByteVec sec;
        std::int64_t want;
    };
    ByteVec lenNine = tsb::patSection({});
    ByteVec truncated = tsb::patSection({{1, 0x1000}});
    truncated.pop_back();  // the entry now reaches into the last 4 bytes
    const std::vector<Case> cases = {
        {"one program", tsb::patSection({{1, 0x1000}}), 0x1000},
        {"network entry first", tsb::patSection({{0, 0x0010}, {1, 0x0042}}), 0x0042},
        {"first non-zero program wins", tsb::patSection({{7, 0x0100}, {3, 0x0200}}), 0x0100},
        {"only program 0", tsb::patSection({{0, 0x0010}}), -1},
        {"section_length 9 has no entries", lenNine, -1},
        {"table_id 2 is not a PAT", tsb::patSection({{1, 0x1000}}, 0x02), -1},
        {"PID is 13 bits", tsb::patSection({{1, 0x1FFF}}), 0x1FFF},
        {"entry overlapping the CRC is not read", truncated, -1},
        {"empty", {}, -1},
    };
    ASSERT_EQ(lenNine.size(), 12u);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tsPMTPID(tc.sec), tc.want);
    }
    // The whole road from a packet: the single entry at offsets 8..11.
    EXPECT_EQ(tsPMTPID(tsPSI(tsb::pat({{1, 0x0ABC}}))), 0x0ABC);
}

TEST(TsReaders, VideoPIDFromPMT) {
    using namespace tsb;
    struct Case {
        std::string name;
        ByteVec sec;
        std::int64_t want;
    };
    ByteVec truncated = pmtSection({{streamH264, 0x100}});
    truncated.pop_back();  // the 5-byte entry reaches into the last 4 bytes
    // Program descriptors that hold a byte 0x1B must be skipped, not read.
    ByteVec withInfo = pmtSection({{streamAAC, 0x101}, {streamHEVC, 0x102}}, 0x100, 6);
    std::fill(withInfo.begin() + 12, withInfo.begin() + 18, 0x1B);
    ByteVec withES = pmtSection({{streamAAC, 0x101, 5}, {streamH264, 0x103}});
    std::fill(withES.begin() + 12 + 5, withES.begin() + 12 + 10, 0x1B);
    const std::vector<Case> cases = {
        {"audio first, then H.264", pmtSection({{streamAAC, 0x101}, {streamH264, 0x100}}), 0x100},
        {"MPEG-2 video", pmtSection({{streamMPEG2Video, 0x110}}), 0x110},
        {"H.264", pmtSection({{streamH264, 0x111}}), 0x111},
        {"HEVC", pmtSection({{streamHEVC, 0x112}}), 0x112},
        {"first video type in PMT order wins", pmtSection({{streamHEVC, 0x120}, {streamH264, 0x121}}), 0x120},
        {"audio only", pmtSection({{streamAAC, 0x101}, {streamMP3, 0x102}}), -1},
        {"table_id 0 is not a PMT", pmtSection({{streamH264, 0x100}}, 0x100, 0, 0x00), -1},
        {"program_info skipped", withInfo, 0x102},
        {"ES_info skipped", withES, 0x103},
        {"entry overlapping the CRC is not read", truncated, -1},
        {"shorter than 12 bytes", ByteVec(11, 0x02), -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tsVideoPID(tc.sec), tc.want);
    }
    ByteVec hugeInfo = pmtSection({{streamH264, 0x100}});
    hugeInfo[10] = 0xFF;  // program_info_length 4095
    hugeInfo[11] = 0xFF;
    EXPECT_EQ(tsVideoPID(hugeInfo), -1);
}

TEST(TsReaders, StreamsFromPMT) {
    using namespace tsb;
    struct Case {
        std::string name;
        ByteVec sec;
        PmtStreams want;
    };
    constexpr std::uint8_t streamAC3 = 0x81, streamPrivate = 0x06;
    const std::vector<Case> cases = {
        {"H.264 and AAC", pmtSection({{streamH264, 0x100}, {streamAAC, 0x101}}), {0x100, streamH264, 0x101, streamAAC}},
        {"audio before video",
         pmtSection({{streamMP3, 0x101}, {streamHEVC, 0x100}}),
         {0x100, streamHEVC, 0x101, streamMP3}},
        {"first audio in PMT order wins",
         pmtSection({{streamH264, 0x100}, {streamAC3, 0x102}, {streamAAC, 0x101}}),
         {0x100, streamH264, 0x102, streamAC3}},
        {"private data is neither, and kept apart",
         pmtSection({{streamPrivate, 0x103}, {streamAAC, 0x101}}),
         {-1, -1, 0x101, streamAAC, 0x103}},
        {"video only", pmtSection({{streamH264, 0x100}}), {0x100, streamH264, -1, -1}},
        {"not a PMT", pmtSection({{streamH264, 0x100}}, 0x100, 0, 0x00), {}},
        {"too short", ByteVec(11, 0x02), {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tsStreams(tc.sec), tc.want);
    }
}
