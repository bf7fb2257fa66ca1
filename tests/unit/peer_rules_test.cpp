// Finding the owner of a connection's other end in the system's socket table.
// The fixtures are as a little-endian machine prints and stores them, as
// every machine the program runs on is.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/peer_rules.hpp"

using namespace castrel::platform::rules;

namespace {

const TcpEnd server = tcpEndV4({127, 0, 0, 1}, 5310);  // 0100007F:14BE

// Columns as /proc/net/tcp has them; rows trimmed of what follows the inode.
const char* const procTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:14BE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 6199 1\n"
    "   1: 0100007F:14BE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 7001 1\n"
    "   2: 0100007F:9C40 0100007F:14BE 01 00000000:00000000 00:00000000 00000000 65534        0 7002 1\n"
    "   3: 0100007F:9C41 0100007F:14BE 06 00000000:00000000 03:0000039E 00000000     0        0 0 3\n"
    "   4: 0100007F:9C42 0100007F:14BE 05 00000000:00000000 00:00000000 00000000  1000        0 7004 1\n"
    "   5: 0100007F:9C43 0100007F:14BE 01 00000000:00000000 00:00000000 00000000  nope        0 7005 1\n"
    "   6: 0200007F:9C44 0100007F:14BE 01 00000000:00000000 00:00000000 00000000  1002        0 7006 1";

const char* const procTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C45 0000000000000000FFFF00000100007F:14BE 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 8001 1\n"
    "   1: 00000000000000000000000001000000:9C46 00000000000000000000000001000000:14BE 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 8002 1\n";

TEST(PeerRules, TheOwnerIsThePeersOwnRowsNeverOurs) {
    auto rows = parseProcNetTcp(procTcp);
    auto rows6 = parseProcNetTcp(procTcp6);
    TcpEnd v6loopback;
    v6loopback.address[15] = 1;
    v6loopback.port = 0x9C46;
    TcpEnd v6server = v6loopback;
    v6server.port = 5310;
    const struct {
        const char* what;
        const std::vector<TcpRow>& table;
        TcpEnd server, peer;
        std::optional<std::uint64_t> owner;
    } cases[] = {
        // Row 1 is our accepted socket, owned by us: it must not answer.
        {"another account", rows, server, tcpEndV4({127, 0, 0, 1}, 0x9C40), 65534},
        {"in TIME_WAIT, owned by no one", rows, server, tcpEndV4({127, 0, 0, 1}, 0x9C41), std::nullopt},
        {"half closed, still owned", rows, server, tcpEndV4({127, 0, 0, 1}, 0x9C42), 1000},
        {"a row that does not read", rows, server, tcpEndV4({127, 0, 0, 1}, 0x9C43), std::nullopt},
        {"another loopback address", rows, server, tcpEndV4({127, 0, 0, 2}, 0x9C44), 1002},
        {"the same port on another address", rows, server, tcpEndV4({127, 0, 0, 3}, 0x9C44), std::nullopt},
        {"connected elsewhere", rows, tcpEndV4({127, 0, 0, 1}, 5311), tcpEndV4({127, 0, 0, 1}, 0x9C40), std::nullopt},
        {"not in the table", rows, server, tcpEndV4({127, 0, 0, 1}, 0x9C4F), std::nullopt},
        {"a dual-stack socket in tcp6", rows6, server, tcpEndV4({127, 0, 0, 1}, 0x9C45), 1001},
        {"IPv6 loopback", rows6, v6server, v6loopback, 1003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ownerOfPeer(c.table, c.server, c.peer), c.owner);
    }
    EXPECT_EQ(rows.size(), 4u) << "the heading, the listener, TIME_WAIT and the bad uid left out";
}

TEST(PeerRules, NothingReadsAsARowThatIsNotOne) {
    for (const char* text :
         {"", "\n\n", "garbage", "   0: 0100007F 0100007F:14BE 01 0 0 0 5",
          "   0: 0100007F:14BE 0100007F:XYZ 01 0 0 0 5", "   0: 100007F:14BE 0100007F:14BE 01 0 0 0 5",
          "   0: 0100007F:14BE 0100007F:14BE 01 0 0 0"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parseProcNetTcp(text).empty());
    }
}

TEST(PeerRules, RealUidFromStatus) {
    EXPECT_EQ(realUidFromStatus("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\n"), 1000u);
    EXPECT_EQ(realUidFromStatus("Uid:\t65534\t65534\t65534\t65534"), 65534u);
    EXPECT_EQ(realUidFromStatus("Name:\tx\nGid:\t5\n"), std::nullopt);
    EXPECT_EQ(realUidFromStatus("Uid:\tx\n"), std::nullopt);
    EXPECT_EQ(realUidFromStatus("PPid:\t7\nXUid:\t3\n"), std::nullopt);
}

// As GetExtendedTcpTable's rows hold them: 127.0.0.1 as the bytes 7F 00 00
// 01, port 5310 as 14 BE in the word's first two bytes.
TEST(PeerRules, WindowsTableAddressesAndPorts) {
    EXPECT_EQ(tcpEndFromWindows(0x0100007Fu, 0x0000BE14u), server);
    EXPECT_EQ(portFromWindows(0x0000BE14u), 5310);
    EXPECT_EQ(portFromWindows(0xFFFF0100u), 1) << "the high half is not the port's";
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(tcpEndFromWindows6(mapped, 0x0000BE14u), server);
}

}  // namespace
