// The account behind a loopback connection on Linux: the owner of the peer's
// socket, asked of the kernel for that one socket (sock_diag), or read from
// its table of all of them (/proc/net/tcp) where sock_diag is not there.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_account.hpp"
#include "platform/files.hpp"
#include "platform/posix_peer_account.hpp"
#include "support/thread_safety.hpp"
#include "support/texts.hpp"

namespace castrel::platform {

namespace {

using rules::TcpEnd;
using rules::TcpRow;

bool isV4Mapped(const TcpEnd& e) {
    static constexpr std::array<std::uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(e.address.data(), prefix.data(), prefix.size()) == 0;
}

void putEnd(const TcpEnd& e, bool v4, __be32 (&address)[4], __be16& port) {
    std::memcpy(address, e.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    port = htons(e.port);
}

TcpEnd endOf(std::uint8_t family, const __be32 (&address)[4], __be16 port) {
    if (family == AF_INET) {
        std::array<std::uint8_t, 4> v4;
        std::memcpy(v4.data(), address, 4);
        return rules::tcpEndV4(v4, ntohs(port));
    }
    TcpEnd e;
    std::memcpy(e.address.data(), address, 16);
    e.port = ntohs(port);
    return e;
}

int openSockDiag() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    // The kernel answers before send returns; this only bounds a fault.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

enum class Diag { found, none, unavailable };

// Asks the kernel, through the sock_diag socket fd, for the one socket whose
// own end is `peer` and whose other end is `server`: no text to make and read
// for every socket of the system. seq tells this question's answer from a
// late one to an earlier question.
Diag askSockDiag(int fd, std::uint32_t seq, const TcpEnd& server, const TcpEnd& peer, TcpRow& row) {
    const bool v4 = isV4Mapped(peer) && isV4Mapped(server);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = seq;
    ask.req.sdiag_family = v4 ? AF_INET : AF_INET6;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    putEnd(peer, v4, ask.req.id.idiag_src, ask.req.id.idiag_sport);
    putEnd(server, v4, ask.req.id.idiag_dst, ask.req.id.idiag_dport);
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return Diag::unavailable;

    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return Diag::unavailable;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                // No such socket: ENOENT. Anything else says sock_diag cannot answer.
                return e->error == -ENOENT ? Diag::none : Diag::unavailable;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Diag::unavailable;
            auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            // A socket in TIME_WAIT is nobody's any more (its uid reads 0).
            if (m->idiag_state == TCP_TIME_WAIT) return Diag::none;
            row = {endOf(m->idiag_family, m->id.idiag_src, m->id.idiag_sport),
                   endOf(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport), m->idiag_uid};
            return Diag::found;
        }
    }
}

}  // namespace

std::optional<std::uint64_t> peerUidFromProc(const TcpEnd& server, const TcpEnd& peer) {
    // A peer on an IPv6 socket connected to 127.0.0.1 is listed in tcp6.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = readFile(table);
        if (!text) continue;
        if (auto uid = rules::ownerOfPeer(rules::parseProcNetTcp(*text), server, peer)) return uid;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> peerUidFromSockDiag(const TcpEnd& server, const TcpEnd& peer) {
    int fd = openSockDiag();
    if (fd < 0) return std::nullopt;
    TcpRow row;
    Diag d = askSockDiag(fd, 1, server, peer, row);
    ::close(fd);
    if (d != Diag::found) return std::nullopt;
    return rules::ownerOfPeer({row}, server, peer);
}

// One question at a time on the one socket.
struct PeerAccounts::State {
    Mutex mu;                    // a leaf
    int fd GUARDED_BY(mu) = -1;  // -1 while there is none
    std::uint32_t seq GUARDED_BY(mu) = 0;
    State() : fd(openSockDiag()) {}
    ~State() {
        if (fd >= 0) ::close(fd);
    }
    Diag ask(const TcpEnd& server, const TcpEnd& peer, TcpRow& row) {
        LockGuard lock(mu);
        if (fd < 0) fd = openSockDiag();
        if (fd < 0) return Diag::unavailable;
        Diag d = askSockDiag(fd, ++seq, server, peer, row);
        // A socket that failed may hold half an exchange: the next question gets a new one.
        if (d == Diag::unavailable) {
            ::close(fd);
            fd = -1;
        }
        return d;
    }
};

PeerAccounts::PeerAccounts() : state_(std::make_unique<State>()) {}
PeerAccounts::~PeerAccounts() = default;

PeerAccount PeerAccounts::of(const TcpEnd& server, const TcpEnd& peer) {
    std::optional<std::uint64_t> uid;
    TcpRow row;
    switch (state_->ask(server, peer, row)) {
        case Diag::found:
            uid = rules::ownerOfPeer({row}, server, peer);
            break;
        case Diag::none:
            break;
        case Diag::unavailable:
            uid = peerUidFromProc(server, peer);
            break;
    }
    if (!uid) return {false, std::string(texts::notInTcpTable)};
    return {*uid == static_cast<std::uint64_t>(::getuid()), "uid " + std::to_string(*uid)};
}

}  // namespace castrel::platform
