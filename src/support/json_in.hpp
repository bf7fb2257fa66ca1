// Text handed to the JSON reader.
#pragma once

#include <cstddef>
#include <string>

namespace castrel::json {

namespace detail {

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1 when there is none.
inline long escapedUnit(const std::string& text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hexDigit(text[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

inline bool isHigh(long u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLow(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace detail

// Every "\uXXXX" escape of a lone surrogate inside a string becomes
// "\ufffd", as the usual JSON decoders read it; Boost.JSON 1.81 has no
// option for that and would refuse the whole text. A pair stays a pair, and the length never
// changes, so positions in the text stay valid. Text outside strings is left
// alone; text that is not JSON stays as bad as it was.
inline void replaceLoneSurrogates(std::string& text) {
    using namespace detail;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        const long unit = escapedUnit(text, i);
        if (unit < 0) {
            ++i;  // a two-character escape, "\\" and "\"" included
            continue;
        }
        if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
            i += 11;
            continue;
        }
        if (isHigh(unit) || isLow(unit)) text.replace(i, 6, "\\ufffd");
        i += 5;
    }
}

}  // namespace castrel::json
