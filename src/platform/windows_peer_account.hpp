// Windows only: the parts of the account check that tests drive one by one.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/peer_account.hpp"

namespace castrel::platform {

// Every TCP connection of the system, IPv4 and IPv6, with its owning
// process id (0 for every row under wine).
std::vector<rules::TcpRow> tcpConnections();
// Whether a process runs as this program's user; false when it cannot be
// opened or its token read.
PeerAccount accountOfProcess(std::uint64_t pid);
// Under wine, whose kernel32 exports wine_get_dos_file_name.
bool underWine();

}  // namespace castrel::platform
