#include "support/json_out.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/text.hpp"

namespace castrel::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// ASCII bytes that go out unchanged: printable, not '"', '\\', '<', '>', '&'.
// DEL is printable enough for JSON and stays as itself.
constexpr std::array<bool, 128> makeSafeTable() {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}
constexpr auto safeASCII = makeSafeTable();

void appendUnicodeEscape(std::string& out, char32_t cp) {
    char buf[6] = {'\\',
                   'u',
                   hexDigits[(cp >> 12) & 0xF],
                   hexDigits[(cp >> 8) & 0xF],
                   hexDigits[(cp >> 4) & 0xF],
                   hexDigits[cp & 0xF]};
    out.append(buf, sizeof buf);
}

void appendEscapedASCII(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            appendUnicodeEscape(out, c);
            return;
    }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the longest run that needs no attention in one go.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c >= 0x80 || !safeASCII[c]) break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;

        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            appendEscapedASCII(out, c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = utf8SequenceAt(s, i, &cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            appendUnicodeEscape(out, cp);
            i += n;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    out += '"';
}

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void appendDouble(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += '0';
        return;
    }
    // Plain decimals for magnitudes in [1e-6, 1e21), exponent form outside,
    // with a one-digit negative exponent shortened ("1e-7", not "1e-07").
    const double a = std::fabs(v);
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[400];
    auto res =
        std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::size_t n = static_cast<std::size_t>(res.ptr - buf);
    if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

std::string quote(std::string_view s) {
    std::string out;
    appendString(out, s);
    return out;
}

}  // namespace castrel::json
