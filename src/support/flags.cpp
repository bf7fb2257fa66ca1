#include "support/flags.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "support/json_out.hpp"
#include "support/text.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace {

enum class Kind { text, integer, boolean };

struct Option {
    std::string_view name;
    Kind kind;
    std::string_view usage;
};

// Alphabetical: the usage listing follows this order.
constexpr Option options[] = {
    {"config", Kind::text, texts::optConfig},
    {"http", Kind::integer, texts::optHttp},
    {"in", Kind::integer, texts::optIn},
    {"open", Kind::boolean, texts::optOpen},
};

const Option* findOption(std::string_view name) {
    for (const auto& o : options)
        if (o.name == name) return &o;
    return nullptr;
}

constexpr char lowerHex[] = "0123456789abcdef";

// Code points that a quoted value shows as escapes: controls, spaces other
// than U+0020, separators, format characters, private use and noncharacters.
bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r < 0xA0) return false;
    switch (r) {
        case 0xA0:
        case 0xAD:
        case 0x61C:
        case 0x6DD:
        case 0x70F:
        case 0x1680:
        case 0x180E:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return false;
        default:
            break;
    }
    if (r >= 0x600 && r <= 0x605) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;
    if (r >= 0xF0000) return false;
    return true;
}

void appendHexEscape(std::string& out, char prefix, char32_t v, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += lowerHex[(v >> shift) & 0xF];
}

// A value in double quotes, escaped so that every byte of it is visible.
std::string quoteValue(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t r = 0;
        const std::size_t n = utf8SequenceAt(s, i, &r);
        if (n == 0) {
            appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintable(r)) {
            out.append(s.data() + i, n);
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x20 || r == 0x7F)
                        appendHexEscape(out, 'x', r, 2);
                    else if (r < 0x10000)
                        appendHexEscape(out, 'u', r, 4);
                    else
                        appendHexEscape(out, 'U', r, 8);
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

constexpr std::string_view parseError = "parse error";
constexpr std::string_view rangeError = "value out of range";

struct Parsed {
    std::int64_t value = 0;
    std::string_view error;  // empty on success
};

inline char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An unsigned number with an optional base prefix (0x, 0o, 0b, or a leading
// 0 for octal) and digit-separating underscores. Overflow is reported even
// when a bad digit follows it.
Parsed parseMagnitude(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return {0, parseError};
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cutoff = maxU / base + 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return {0, parseError};
        }
        if (d >= base) return {0, parseError};
        if (n >= cutoff) {
            out = maxU;
            return {0, rangeError};
        }
        n *= base;
        const std::uint64_t n1 = n + d;
        if (n1 < n) {
            out = maxU;
            return {0, rangeError};
        }
        n = n1;
    }
    if (underscores && !underscoresOK(whole)) return {0, parseError};
    out = n;
    return {};
}

Parsed parseInteger(std::string_view s) {
    if (s.empty()) return {0, parseError};
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const Parsed m = parseMagnitude(s, magnitude);
    if (m.error == parseError) return m;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (m.error == rangeError || (!negative && magnitude >= limit) || (negative && magnitude > limit))
        return {0, rangeError};
    if (negative) return {static_cast<std::int64_t>(0 - magnitude), {}};
    return {static_cast<std::int64_t>(magnitude), {}};
}

std::optional<bool> parseBoolean(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

std::string usageListing(const std::string& program, const std::string& defaultConfig) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& o : options) {
        out += "  -";
        out += o.name;
        if (o.kind == Kind::text) out += " string";
        if (o.kind == Kind::integer) out += " int";
        out += "\n    \t";
        out += o.usage;
        if (o.kind == Kind::text && !defaultConfig.empty()) out += " (default " + quoteValue(defaultConfig) + ")";
        out += '\n';
    }
    return out;
}

struct Parser {
    const std::vector<std::string>& args;
    std::size_t next = 0;
    FlagResult result;

    // false once parsing has ended, normally or with result.exit set.
    bool parseOne();
    bool fail(const std::string& message) {
        result.exit = 2;
        result.output = message + "\n";
        return false;
    }
    bool apply(const Option& o, std::string_view name, const std::string& value);
};

bool Parser::parseOne() {
    if (next >= args.size()) return false;
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t dashes = 1;
    if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {  // "--" ends the options
            ++next;
            return false;
        }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++next;

    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        hasValue = true;
        name = name.substr(0, eq);
    }

    const Option* o = findOption(name);
    if (!o) {
        if (name == "h" || name == "help") {
            result.exit = 0;
            return false;
        }
        return fail("flag provided but not defined: -" + std::string(name));
    }
    if (o->kind == Kind::boolean) {
        result.opts.openGiven = true;
        if (!hasValue) {
            result.opts.open = true;
            return true;
        }
        const auto b = parseBoolean(value);
        if (!b)
            return fail("invalid boolean value " + quoteValue(value) + " for -" + std::string(name) + ": " +
                        std::string(parseError));
        result.opts.open = *b;
        return true;
    }
    if (!hasValue && next < args.size()) {
        value = args[next++];
        hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    return apply(*o, name, value);
}

bool Parser::apply(const Option& o, std::string_view name, const std::string& value) {
    if (o.kind == Kind::text) {
        result.opts.config = value;
        return true;
    }
    const Parsed p = parseInteger(value);
    if (!p.error.empty())
        return fail("invalid value " + quoteValue(value) + " for flag -" + std::string(name) + ": " +
                    std::string(p.error));
    (name == "http" ? result.opts.http : result.opts.in) = p.value;
    return true;
}

}  // namespace

FlagResult parseFlags(const std::vector<std::string>& args, const std::string& program,
                      const std::string& defaultConfig) {
    Parser p{args};
    p.result.opts.config = defaultConfig;
    while (p.parseOne()) {
    }
    if (p.result.exit >= 0) p.result.output += usageListing(program, defaultConfig);
    return p.result;
}

}  // namespace castrel
