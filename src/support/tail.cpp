#include "support/tail.hpp"

#include <utility>

#include "support/text.hpp"

namespace castrel {
namespace {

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

void Tail::keepLine(std::string_view line) {
    std::string kept = trimUnicodeSpace(line);
    if (kept.empty()) return;
    lines.push_back(std::move(kept));
    if (lines.size() > maxLines) lines.pop_front();
}

std::size_t Tail::Write(std::string_view p) {
    LockGuard lock(mu);
    std::string_view rest = p;
    while (!rest.empty()) {
        // Not LineSplitter's lines: a bare CR ends one too (ffmpeg redraws its
        // status line after one), and an overlong one is cut and kept, as it
        // may be the very error.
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

std::string Tail::joined() {
    LockGuard lock(mu);
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

std::string Tail::last() {
    LockGuard lock(mu);
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace castrel
