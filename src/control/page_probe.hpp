// Who answers on a loopback port: this program, another, or nobody. A
// second start opens a page only when it is this program's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace castrel::control {

enum class PortHolder { nobody, ours, other };

// The body of a /api/state answer has this program's shape: its members
// with their kinds, the server an RTMP address on loopback.
bool isOurState(std::string_view body);

// Asks GET /api/state of 127.0.0.1:port, waiting at most timeout in all. A
// refused connection is nobody; one that connects and does not answer with
// our shape in time is another program.
PortHolder probePort(std::int64_t port, std::chrono::milliseconds timeout);

}  // namespace castrel::control
