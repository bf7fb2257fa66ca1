// Finding who owns the other end of a loopback TCP connection in the
// system's table of sockets: the rows of Linux's /proc/net/tcp and tcp6, and
// the address forms of Windows' GetExtendedTcpTable. Portable on purpose, so
// that both platforms' reading of their tables can be tested on any machine.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace castrel::platform::rules {

// One end of a TCP connection. IPv4 addresses are held in their IPv6-mapped
// form (::ffff:a.b.c.d), so that a dual-stack socket's row and an IPv4 one
// compare alike.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;
};

inline TcpEnd tcpEndV4(const std::array<std::uint8_t, 4>& v4, std::uint16_t port) {
    TcpEnd e;
    e.address[10] = e.address[11] = 0xFF;
    std::memcpy(e.address.data() + 12, v4.data(), 4);
    e.port = port;
    return e;
}

// A socket of the table: its own end, the end it is connected to, and who
// owns it (Linux: the user id; Windows: the process id).
struct TcpRow {
    TcpEnd local, remote;
    std::uint64_t owner = 0;
};

// The owner of the peer's socket: the row whose local end is the peer's and
// whose remote end is ours. Our own accepted socket has the reverse row, so
// it never answers for the peer.
inline std::optional<std::uint64_t> ownerOfPeer(const std::vector<TcpRow>& rows, const TcpEnd& server,
                                                const TcpEnd& peer) {
    for (const auto& r : rows)
        if (r.local == peer && r.remote == server) return r.owner;
    return std::nullopt;
}

namespace detail {

template <class Int>
bool parseNumber(std::string_view s, Int& out, int base) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90": the address as the kernel prints it (each 32-bit word of
// it in hex as this machine holds it in memory), then the port in hex.
inline std::optional<TcpEnd> parseProcEnd(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = s.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t w = 0; w < hex.size() / 8; ++w) {
        std::uint32_t word = 0;
        if (!parseNumber(hex.substr(w * 8, 8), word, 16)) return std::nullopt;
        std::memcpy(bytes.data() + w * 4, &word, 4);
    }
    std::uint16_t port = 0;
    if (!parseNumber(s.substr(colon + 1), port, 16)) return std::nullopt;
    if (hex.size() == 8) return tcpEndV4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
    TcpEnd e;
    e.address = bytes;
    e.port = port;
    return e;
}

// The next white-space separated field of line from pos on; empty at the end.
inline std::string_view nextField(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
}

}  // namespace detail

// The rows of /proc/net/tcp or /proc/net/tcp6: "sl local remote st tx:rx
// tr:when retrnsmt uid ...". Rows in TIME_WAIT belong to no one (the kernel
// prints uid 0 for them) and listeners are connected to nothing: both are
// left out, and so is any line that does not read as a row.
inline std::vector<TcpRow> parseProcNetTcp(std::string_view text) {
    constexpr std::string_view timeWait = "06", listen = "0A";
    std::vector<TcpRow> rows;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::size_t pos = 0;
        std::string_view sl = detail::nextField(line, pos);
        if (sl.empty() || sl.back() != ':') continue;  // the heading
        auto local = detail::parseProcEnd(detail::nextField(line, pos));
        auto remote = detail::parseProcEnd(detail::nextField(line, pos));
        std::string_view state = detail::nextField(line, pos);
        for (int skip = 0; skip < 3; ++skip) detail::nextField(line, pos);  // queues, timer, retransmits
        std::uint64_t uid = 0;
        if (!local || !remote || !detail::parseNumber(detail::nextField(line, pos), uid, 10)) continue;
        if (state == timeWait || state == listen) continue;
        rows.push_back({*local, *remote, uid});
    }
    return rows;
}

// The real user id in the text of /proc/self/status ("Uid:\t1000\t1000...").
inline std::optional<std::uint64_t> realUidFromStatus(std::string_view status) {
    constexpr std::string_view key = "Uid:";
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        std::size_t pos = key.size();
        std::uint64_t uid = 0;
        if (!detail::parseNumber(detail::nextField(line, pos), uid, 10)) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

// One end as a row of GetExtendedTcpTable holds it: the address's bytes in
// network order, the port in network order in the low 16 bits of its word.
inline std::uint16_t portFromWindows(std::uint32_t stored) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &stored, 4);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}
inline TcpEnd tcpEndFromWindows(std::uint32_t address, std::uint32_t port) {
    std::array<std::uint8_t, 4> v4;
    std::memcpy(v4.data(), &address, 4);
    return tcpEndV4(v4, portFromWindows(port));
}
inline TcpEnd tcpEndFromWindows6(const std::uint8_t (&address)[16], std::uint32_t port) {
    TcpEnd e;
    std::memcpy(e.address.data(), address, 16);
    e.port = portFromWindows(port);
    return e;
}

}  // namespace castrel::platform::rules
