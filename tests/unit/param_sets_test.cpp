#include <gtest/gtest.h>

#include "media/param_sets.hpp"
#include "ts_builder.hpp"

using namespace castrel;
using tsb::ByteVec;
using tsb::Packet;

namespace {

const ByteVec h264Aud = {0, 0, 0, 1, 0x09, 0xF0};
const ByteVec hevcAud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
const ByteVec h264Sets = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
const ByteVec hevcSets = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc1};
const ByteVec recoverySlice = {0, 0, 0, 1, 0x41, 0x9a, 0x22};  // H.264 non-IDR
const ByteVec idrSlice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const ByteVec craSlice = {0, 0, 0, 1, 0x2a, 0x01, 0xaf};  // HEVC CRA

ByteVec cat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The payload bytes of consecutive packets, as a demuxer gathers one PES.
ByteVec gathered(const ByteVec& ts) {
    ByteVec out;
    for (std::size_t off = 0; off + tsPacketSize <= ts.size(); off += tsPacketSize) {
        const auto p = tsPayload(Bytes(ts.data() + off, tsPacketSize));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

TEST(ParameterSets, KeptOnlyWhenCompleteAndTheLatestOfEachKind) {
    ParameterSets h;
    h.see(streamType::h264, ByteVec{0x67, 0x42});
    EXPECT_TRUE(h.annexB().empty());  // no PPS yet
    h.see(streamType::h264, ByteVec{0x68, 0x01});
    h.see(streamType::h264, ByteVec{0x65, 0x88});  // a slice is no parameter set
    h.see(streamType::h264, ByteVec{0x67, 0x64});
    EXPECT_EQ(h.annexB(), (ByteVec{0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0x01}));

    ParameterSets v;
    v.see(streamType::hevc, ByteVec{0x42, 0x01});
    v.see(streamType::hevc, ByteVec{0x44, 0x01});
    EXPECT_TRUE(v.annexB().empty());  // HEVC wants its VPS too
    v.see(streamType::hevc, ByteVec{0x40, 0x01});
    EXPECT_EQ(v.annexB(), (ByteVec{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01}));
    v.see(streamType::hevc, ByteVec(ParameterSets::longest + 1, 0x42));
    EXPECT_EQ(v.annexB().size(), 18u);  // too long to be one: ignored
}

// The packets a demuxer reads must be the same PES with the sets inside it,
// the picture's flags where they were, and counters that run on into the
// packets after it.
TEST(ParameterSets, PutInFrontOfAPictureThatLacksThem) {
    struct Case {
        const char* name;
        int type;
        ByteVec es, sets;
        std::size_t at;      // where the sets go in es; npos: not put in
        bool sized = false;  // a PES length that is not 0
    } cases[] = {
        {"H.264 recovery point after its delimiter", streamType::h264, cat({h264Aud, recoverySlice}), h264Sets, 6},
        {"H.264 without a delimiter", streamType::h264, recoverySlice, h264Sets, 0},
        {"HEVC after its delimiter", streamType::hevc, cat({hevcAud, craSlice}), hevcSets, 7},
        {"a PES length grows with them", streamType::h264, cat({h264Aud, recoverySlice}), h264Sets, 6, true},
        {"sets longer than a packet", streamType::h264, cat({h264Aud, ByteVec(400, 0xAB)}),
         cat({h264Sets, {0, 0, 0, 1, 0x68}, ByteVec(300, 0x11)}), 6},
        {"an IDR that carries them", streamType::h264, cat({h264Aud, h264Sets, idrSlice}), h264Sets, std::string::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteVec pes = tsb::timedPesHeader(0xE0, 900000, 897000);
        if (c.sized) pes[4] = 0x01, pes[5] = 0x00;
        pes.insert(pes.end(), c.es.begin(), c.es.end());
        int cc = 14;
        const auto packets = tsb::pesPackets(tsb::videoPID, pes, true, cc);
        const ByteVec original = tsb::concat(packets);
        const ByteVec out = withParameterSets(Bytes(packets[0]), c.type, c.sets);
        if (c.at == std::string::npos) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.size() % tsPacketSize, 0u);
        ByteVec all = out;
        all.insert(all.end(), original.begin() + tsPacketSize, original.end());

        ByteVec want = pes;
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(pes.size() - c.es.size() + c.at), c.sets.begin(),
                    c.sets.end());
        if (c.sized) {
            const std::size_t n = 0x100 + c.sets.size();
            want[4] = static_cast<std::uint8_t>(n >> 8), want[5] = static_cast<std::uint8_t>(n);
        }
        EXPECT_EQ(gathered(all), want);

        int expectCc = -1;
        for (std::size_t off = 0; off < all.size(); off += tsPacketSize) {
            const Bytes p(all.data() + off, tsPacketSize);
            EXPECT_EQ(p[0], tsSyncByte);
            EXPECT_EQ(tsPID(p), tsb::videoPID);
            EXPECT_EQ((p[1] & 0x40) != 0, off == 0);  // one PES start
            EXPECT_EQ(tsKeyStart(p), off == 0);
            const int pcc = p[3] & 0x0F;
            if (expectCc >= 0) {
                EXPECT_EQ(pcc, expectCc) << off / tsPacketSize;
            }
            expectCc = (pcc + 1) & 0x0F;
        }
        // The packet that was the first keeps its counter.
        EXPECT_EQ(out[out.size() - tsPacketSize + 3] & 0x0F, packets[0][3] & 0x0F);
    }
}

TEST(ParameterSets, NothingForWhatIsNoPesStart) {
    const Packet cont = tsb::pesData(tsb::videoPID);
    EXPECT_TRUE(withParameterSets(Bytes(cont), streamType::h264, h264Sets).empty());
    const Packet notPes = tsb::packet({.pid = tsb::videoPID, .pusi = true}, ByteVec{0x12, 0x34, 0x56});
    EXPECT_TRUE(withParameterSets(Bytes(notPes), streamType::h264, h264Sets).empty());
    ByteVec pes = tsb::timedPesHeader(0xE0, 9000);
    pes.insert(pes.end(), recoverySlice.begin(), recoverySlice.end());
    int cc = 0;
    const auto key = tsb::pesPackets(tsb::videoPID, pes, true, cc);
    EXPECT_TRUE(withParameterSets(Bytes(key[0]), streamType::h264, {}).empty());
}
