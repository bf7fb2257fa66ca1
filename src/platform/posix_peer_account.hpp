// Linux only: each of the two ways the kernel names the owner of a socket,
// alone, for tests.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/peer_rules.hpp"

namespace castrel::platform {

// The uid owning the socket whose own end is `peer`, connected to `server`;
// nothing when there is none (or sock_diag cannot answer here).
std::optional<std::uint64_t> peerUidFromSockDiag(const rules::TcpEnd& server, const rules::TcpEnd& peer);
std::optional<std::uint64_t> peerUidFromProc(const rules::TcpEnd& server, const rules::TcpEnd& peer);

}  // namespace castrel::platform
