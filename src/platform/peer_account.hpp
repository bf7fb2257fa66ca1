// Whose program is at the other end of a loopback TCP connection: the same
// account as this program's, or another one. Any local account can connect
// to 127.0.0.1, so the control server asks this before it reads a request.
#pragma once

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

// server: this program's end of the connection; peer: the other end.
// Linux: the owner uid of the peer's socket in /proc/net/tcp (or tcp6).
// Windows: the user SID of the process that owns the peer's socket in the
// system's TCP table. Under wine, whose table names no owning process, the
// host's /proc is asked as on Linux.
PeerAccount peerAccount(const rules::TcpEnd& server, const rules::TcpEnd& peer);

}  // namespace castrel::platform
