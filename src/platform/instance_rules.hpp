// The names of the one-copy lock and what it records. Portable on purpose,
// so that both halves' rules can be tested on any machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castrel::platform::instance {

inline std::string lockFile(std::string_view configPath) { return std::string(configPath) + ".lock"; }

// A system object's name for a configuration path already made full and
// folded to one case: the characters a path may hold are not all allowed in
// such names, and a hash keeps them short.
inline std::string objectName(std::string_view normalizedPath) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : normalizedPath) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "VarokeCastrel-";
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(h >> shift) & 0xF];
    return out;
}

inline std::string portRecord(std::int64_t port) { return std::to_string(port) + "\n"; }

// What a holder wrote; anything but a port (a file cut short, someone's
// edit) is nothing.
inline std::optional<std::int64_t> readPortRecord(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.remove_suffix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::int64_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace castrel::platform::instance
