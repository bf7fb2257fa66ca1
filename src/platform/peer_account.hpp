// Whose program is at the other end of a loopback TCP connection: the same
// account as this program's, or another one. Any local account can connect
// to 127.0.0.1, so the control server asks this before it reads a request.
#pragma once

#include <memory>
#include <string>

#include "platform/peer_rules.hpp"

namespace castrel::platform {

struct PeerAccount {
    // The same account as this program's. False whenever the system cannot
    // tell: no row for the connection, a process that cannot be opened.
    bool own = false;
    // For the log: "uid 65534", a SID, or what kept the account from being
    // known. Never anything of the request.
    std::string who;
};

// Tells the account behind connections to this program, from any thread.
// Linux: the owner uid of the peer's socket, asked of the kernel for that one
// socket (sock_diag, through a socket held for the object's life, so that a
// lookup needs no descriptor when the process has none left), else read from
// /proc/net/tcp and tcp6. Windows: the user SID of the process that owns the
// peer's socket in the system's TCP table. Under wine, whose table names no
// owning process, the host's /proc is read as on Linux.
class PeerAccounts {
public:
    PeerAccounts();
    ~PeerAccounts();
    PeerAccounts(const PeerAccounts&) = delete;
    PeerAccounts& operator=(const PeerAccounts&) = delete;

    // server: this program's end of the connection; peer: the other end.
    PeerAccount of(const rules::TcpEnd& server, const rules::TcpEnd& peer);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace castrel::platform
