#include "support/tail.hpp"

namespace castrel {
namespace {

// Length of the White_Space character that starts at s[i], 0 if none.
// Bytes are not validated: a space is recognised by its exact encoding.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t n = s.size() - i;
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (n >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (n < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character that ends s, 0 if none.
std::size_t spaceBefore(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::size_t at = s.size() - len;
        if (spaceAt(s, at) == len) return len;
    }
    return 0;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = spaceAt(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t n = spaceBefore(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

// Where to cut a line of at least `limit` bytes so that no UTF-8 character
// is split: `limit`, moved back over the start of an unfinished sequence.
std::size_t cutPoint(std::string_view s, std::size_t limit) {
    for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
        auto c = static_cast<unsigned char>(s[limit - back]);
        if ((c & 0xC0) != 0x80) {  // the lead byte of the last character
            std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return need > back ? limit - back : limit;
        }
    }
    return limit;
}

}  // namespace

void tail::keepLine(std::string_view line) {
    line = trimmed(line);
    if (line.empty()) return;
    lines.emplace_back(line);
    if (lines.size() > maxLines) lines.pop_front();
}

std::size_t tail::Write(std::string_view p) {
    LockGuard lock(mu);
    std::string_view rest = p;
    while (!rest.empty()) {
        std::size_t end = rest.find_first_of("\r\n");
        std::string_view piece = rest.substr(0, end);
        if (dropping) {
            // The overlong line was kept already; its rest goes until its end.
        } else if (part.size() + piece.size() > maxLine) {
            part.append(piece.substr(0, maxLine - part.size()));
            part.resize(cutPoint(part, maxLine));
            keepLine(part);
            part.clear();
            dropping = true;
        } else {
            part.append(piece);
        }
        if (end == std::string_view::npos) break;
        if (!dropping) keepLine(part);
        part.clear();
        dropping = false;
        rest.remove_prefix(end + 1);
    }
    return p.size();
}

std::string tail::String() {
    LockGuard lock(mu);
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

std::string tail::Last() {
    LockGuard lock(mu);
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace castrel
