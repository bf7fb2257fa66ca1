// The owner of a real loopback connection's other end, as Linux tells it:
// both ways of asking, on IPv4, a dual-stack socket and IPv6.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/peer_account.hpp"
#include "platform/posix_peer_account.hpp"

using namespace castrel::platform;

namespace {

rules::TcpEnd endOf(const sockaddr_storage& a) {
    rules::TcpEnd e;
    if (a.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(a);
        std::array<std::uint8_t, 4> v4;
        std::memcpy(v4.data(), &in.sin_addr, 4);
        return rules::tcpEndV4(v4, ntohs(in.sin_port));
    }
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
}

// A listener on `listenAt` and a client of `clientFamily` connected to it.
struct Connection {
    int listener = -1, client = -1, accepted = -1;
    rules::TcpEnd server, peer;

    Connection(int listenFamily, const char* listenAt, int clientFamily, const char* connectTo) {
        sockaddr_storage a{};
        socklen_t len = 0;
        if (!address(listenFamily, listenAt, a, len)) return;
        listener = ::socket(listenFamily, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0) return;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const std::uint16_t port = ntohs(listenFamily == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                                                 : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
        sockaddr_storage to{};
        socklen_t toLen = 0;
        if (!address(clientFamily, connectTo, to, toLen, port)) return;
        client = ::socket(clientFamily, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&to), toLen) != 0) return;
        accepted = ::accept(listener, nullptr, nullptr);
        sockaddr_storage mine{}, theirs{};
        socklen_t l1 = sizeof mine, l2 = sizeof theirs;
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&mine), &l1);
        ::getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs), &l2);
        server = endOf(mine);
        peer = endOf(theirs);
    }
    ~Connection() {
        for (int fd : {accepted, client, listener})
            if (fd >= 0) ::close(fd);
    }
    static bool address(int family, const char* text, sockaddr_storage& a, socklen_t& len, std::uint16_t port = 0) {
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(a);
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            len = sizeof in;
            return ::inet_pton(AF_INET, text, &in.sin_addr) == 1;
        }
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        len = sizeof in6;
        return ::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1;
    }
};

TEST(PeerAccount, TheOwnUidOfARealConnectionEitherWay) {
    const struct {
        const char* what;
        int listenFamily;
        const char* listenAt;
        int clientFamily;
        const char* connectTo;
    } cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"a dual-stack client of an IPv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
        {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connection conn(c.listenFamily, c.listenAt, c.clientFamily, c.connectTo);
        if (conn.accepted < 0) {
            if (c.listenFamily == AF_INET6) continue;  // no IPv6 on this machine
            FAIL() << "no connection: " << std::strerror(errno);
        }
        const auto self = static_cast<std::uint64_t>(::getuid());
        EXPECT_EQ(peerUidFromProc(conn.server, conn.peer), self);
        if (auto diag = peerUidFromSockDiag(conn.server, conn.peer)) {
            EXPECT_EQ(*diag, self);  // where sock_diag answers at all
        }
        auto account = PeerAccounts().of(conn.server, conn.peer);
        EXPECT_TRUE(account.own) << account.who;
        EXPECT_EQ(account.who, "uid " + std::to_string(self));

        // An end nobody is connected from is nobody's.
        auto nobody = conn.peer;
        nobody.port = static_cast<std::uint16_t>(nobody.port ^ 0x8000);
        EXPECT_EQ(peerUidFromProc(conn.server, nobody), std::nullopt);
        EXPECT_EQ(peerUidFromSockDiag(conn.server, nobody), std::nullopt);
        EXPECT_FALSE(PeerAccounts().of(conn.server, nobody).own);
    }
}

}  // namespace
#endif
