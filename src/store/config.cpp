#include "store/config.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "platform/files.hpp"
#include "platform/secrets.hpp"
#include "relay/dest.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"
#include "support/text.hpp"

namespace castrel {

namespace {

// ---- keys at rest ------------------------------------------------------------

constexpr std::string_view sealPrefix = "protected:v1:";
constexpr char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += b64Alphabet[(v >> 18) & 63];
        out += b64Alphabet[(v >> 12) & 63];
        out += b64Alphabet[(v >> 6) & 63];
        out += b64Alphabet[v & 63];
    }
    if (const std::size_t rest = in.size() - i; rest > 0) {
        const unsigned v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0u);
        out += b64Alphabet[(v >> 18) & 63];
        out += b64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? b64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: padded to a multiple of four, padding only at the end.
std::optional<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = b64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

// ---- reading the file ------------------------------------------------------------

// Keys match without regard to letter case, as Unicode upper-casing sees it:
// besides ASCII, only the dotless i and the long s turn into letters of our keys.
bool foldEquals(std::string_view key, std::string_view name) {
    std::size_t i = 0;
    for (char want : name) {
        if (i >= key.size()) return false;
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
        const char w = upper(want);
        const char c = key[i];
        if (upper(c) == w) {
            ++i;
        } else if (w == 'I' && key.substr(i, 2) == "\xC4\xB1") {
            i += 2;
        } else if (w == 'S' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else {
            return false;
        }
    }
    return i == key.size();
}

// One scalar value as the reader saw it.
struct Scalar {
    enum Kind { null, text, integer, other, boolean } kind = other;
    std::string str;
    std::int64_t num = 0;
    bool flag = false;
};

// What one object decided for one field: members with the exact key win
// over members that differ only in case; among each, the later valid one.
template <class T>
struct Slot {
    std::optional<T> exact, folded;
    bool sawExact = false;

    void offer(bool isExact, std::optional<T> v) {
        if (isExact) sawExact = true;
        if (v) (isExact ? exact : folded) = std::move(v);
    }
    std::optional<T> result() && { return sawExact ? std::move(exact) : std::move(folded); }
};

std::optional<std::int64_t> asInteger(const Scalar& s) {
    if (s.kind == Scalar::integer) return s.num;
    return std::nullopt;
}
std::optional<std::string> asText(const Scalar& s) {
    if (s.kind == Scalar::text) return s.str;
    return std::nullopt;
}
std::optional<bool> asBoolean(const Scalar& s) {
    if (s.kind == Scalar::boolean) return s.flag;
    return std::nullopt;
}

struct DestFields {
    Slot<std::string> id, name, preset, url, key;
    Slot<bool> enabled;
};

struct TopFields {
    Slot<std::int64_t> http, inPort;
    Slot<std::string> inKey, ffmpeg;
    Slot<std::vector<DestFields>> dests;
};

// Matches a key against a field name: 2 exact, 1 differing in case, 0 not.
int match(std::string_view key, std::string_view name) {
    if (key == name) return 2;
    return foldEquals(key, name) ? 1 : 0;
}

// Reads the events of the parser into TopFields. Only the members we know
// are kept; everything else, however deep, is passed over.
class Reader {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    TopFields top;
    bool topIsObject = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        const Frame at = current();
        if (frames_.empty() && !seenTop_) {
            seenTop_ = true;
            topIsObject = true;
            frames_.push_back(Frame::top);
        } else if (at == Frame::dests) {
            dests_.emplace_back();
            frames_.push_back(Frame::dest);
        } else {
            wrongType();
            frames_.push_back(Frame::skip);
        }
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        frames_.pop_back();
        return true;
    }
    bool on_array_begin(error_code&) {
        if (frames_.empty()) seenTop_ = true;
        if (current() == Frame::top && matchTop("dests") > 0) {
            destsExact_ = matchTop("dests") == 2;
            dests_.clear();
            frames_.push_back(Frame::dests);
        } else {
            wrongType();
            frames_.push_back(Frame::skip);
        }
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        if (current() == Frame::dests) top.dests.offer(destsExact_, std::move(dests_));
        frames_.pop_back();
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (relevant()) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (relevant()) {
            key_.append(s.data(), s.size());
            lastKey_ = toValidUtf8(key_);
        }
        key_.clear();
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (relevant()) str_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (relevant()) {
            str_.append(s.data(), s.size());
            Scalar v{Scalar::text, toValidUtf8(str_)};
            scalar(v);
        }
        str_.clear();
        return true;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        Scalar v{Scalar::integer};
        v.num = i;
        return scalar(v);
    }
    // Beyond the signed 64-bit range, fractions and exponent forms: no port.
    bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar({Scalar::other}); }
    bool on_double(double, string_view, error_code&) { return scalar({Scalar::other}); }
    bool on_bool(bool b, error_code&) {
        Scalar v{Scalar::boolean};
        v.flag = b;
        return scalar(v);
    }
    bool on_null(error_code&) { return scalar({Scalar::null}); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    enum class Frame { none, top, dests, dest, skip };
    std::vector<Frame> frames_;
    bool seenTop_ = false;
    std::string key_, str_, lastKey_;
    std::vector<DestFields> dests_;
    bool destsExact_ = false;

    Frame current() const { return frames_.empty() ? Frame::none : frames_.back(); }
    bool relevant() const { return current() == Frame::top || current() == Frame::dest; }
    int matchTop(std::string_view name) const { return match(lastKey_, name); }

    // A container where a member of ours wants a scalar still counts as
    // that member, for choosing between exact and case-folded keys.
    void wrongType() {
        if (current() == Frame::top) applyTop({Scalar::other});
        if (current() == Frame::dest) applyDest(dests_.back(), {Scalar::other});
    }

    bool scalar(const Scalar& v) {
        if (frames_.empty()) {
            seenTop_ = true;  // a top level that is not an object
            return true;
        }
        if (current() == Frame::top) applyTop(v);
        if (current() == Frame::dest) applyDest(dests_.back(), v);
        // An element of "dests" that is null or not an object is passed over.
        return true;
    }

    template <class T, class Conv>
    void offer(Slot<T>& slot, std::string_view name, const Scalar& v, Conv conv) {
        const int m = match(lastKey_, name);
        if (m == 0) return;
        slot.offer(m == 2, conv(v));
    }

    void applyTop(const Scalar& v) {
        offer(top.http, "http", v, asInteger);
        offer(top.inPort, "inPort", v, asInteger);
        offer(top.inKey, "inKey", v, asText);
        offer(top.ffmpeg, "ffmpeg", v, asText);
        offer(top.dests, "dests", v, [](const Scalar&) { return std::optional<std::vector<DestFields>>{}; });
    }

    void applyDest(DestFields& d, const Scalar& v) {
        offer(d.id, "id", v, asText);
        offer(d.name, "name", v, asText);
        offer(d.preset, "preset", v, asText);
        offer(d.url, "url", v, asText);
        offer(d.key, "key", v, asText);
        offer(d.enabled, "enabled", v, asBoolean);
    }
};

template <class T>
void take(T& field, Slot<T>&& slot) {
    if (auto v = std::move(slot).result()) field = std::move(*v);
}

std::shared_ptr<Dest> makeDest(DestFields&& f) {
    auto d = std::make_shared<Dest>();
    take(d->settings.id, std::move(f.id));
    take(d->settings.name, std::move(f.name));
    take(d->settings.preset, std::move(f.preset));
    take(d->settings.url, std::move(f.url));
    take(d->settings.enabled, std::move(f.enabled));
    std::string stored;
    take(stored, std::move(f.key));
    if (auto clear = unsealKey(stored))
        d->settings.key = std::move(*clear);
    else
        d->settings.lostKey = std::move(stored);
    // One left in the address by an earlier save goes protected at the next.
    if (d->settings.lostKey.empty()) moveKeyOutOfAddress(d->settings.url, d->settings.key);
    return d;
}

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Decodes the whole text; false when it is not one well-formed JSON object.
// One leading byte order mark (Notepad writes one) is passed over.
bool decode(std::string text, Config& cfg, LoadReport& report) {
    if (text.starts_with(byteOrderMark)) text.erase(0, byteOrderMark.size());
    json::replaceLoneSurrogates(text);
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 10000;
    boost::json::basic_parser<Reader> parser(opt);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done() || used != text.size()) return false;
    Reader& r = parser.handler();
    if (!r.topIsObject) return false;

    take(cfg.httpPort, std::move(r.top.http));
    take(cfg.inPort, std::move(r.top.inPort));
    take(cfg.ffmpegPath, std::move(r.top.ffmpeg));
    std::string inKey;
    take(inKey, std::move(r.top.inKey));
    if (auto clear = unsealKey(inKey))
        cfg.inKey = std::move(*clear);
    else
        report.inKeyLost = true;
    if (auto list = std::move(r.top.dests).result()) {
        cfg.dests.emplace();
        for (auto& f : *list) cfg.dests->push_back(makeDest(std::move(f)));
    }
    return true;
}

// ---- writing the file ------------------------------------------------------------

void member(std::string& out, std::string_view indent, std::string_view key) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
}

void textMember(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                bool last = false) {
    member(out, indent, key);
    json::appendString(out, value);
    out += last ? "\n" : ",\n";
}

std::optional<std::string> storedKey(const Dest& d) {
    if (d.settings.key.empty() && !d.settings.lostKey.empty()) return d.settings.lostKey;
    return sealKey(d.settings.key);
}

bool appendDest(std::string& out, const Dest& d) {
    const auto key = storedKey(d);
    if (!key) return false;
    out += "    {\n";
    textMember(out, "      ", "id", d.settings.id);
    textMember(out, "      ", "name", d.settings.name);
    textMember(out, "      ", "preset", d.settings.preset);
    textMember(out, "      ", "url", d.settings.url);
    textMember(out, "      ", "key", *key);
    member(out, "      ", "enabled");
    json::appendBool(out, d.settings.enabled);
    out += "\n    }";
    return true;
}

}  // namespace

// ---- keys at rest ------------------------------------------------------------------

std::optional<std::string> sealKey(const std::string& clear) {
    if (clear.empty()) return std::string();
    auto sealed = platform::protect(clear);
    if (!sealed) return std::nullopt;
    return std::string(sealPrefix) + base64Encode(*sealed);
}

bool isSealed(const std::string& stored) { return stored.starts_with(sealPrefix); }

std::optional<std::string> unsealKey(const std::string& stored) {
    if (!isSealed(stored)) return stored;
    auto raw = base64Decode(std::string_view(stored).substr(sealPrefix.size()));
    if (!raw) return std::nullopt;
    return platform::unprotect(*raw);
}

std::string newID() {
    unsigned char b[5];
    platform::randomBytes(b, sizeof b);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : b) {
        id += hex[c >> 4];
        id += hex[c & 0xF];
    }
    return id;
}

// ---- loading -------------------------------------------------------------------------

Config loadConfig(const std::string& path, LoadReport* report) {
    LoadReport local;
    LoadReport& rep = report ? *report : local;
    rep = {};
    Config cfg;
    auto text = platform::readFile(path);
    if (!text) {
        rep.unreadable = platform::exists(path) && !platform::isDirectory(path);
        return cfg;
    }
    if (!decode(std::move(*text), cfg, rep)) {
        rep = {};
        rep.unreadable = true;
        return Config{};
    }
    return cfg;
}

void completeConfig(Config& cfg, std::int64_t httpFlag, std::int64_t inFlag) {
    if (httpFlag > 0) cfg.httpPort = httpFlag;
    if (inFlag > 0) cfg.inPort = inFlag;
    if (cfg.httpPort == 0) cfg.httpPort = 5310;
    if (cfg.inPort == 0) cfg.inPort = 1935;
    if (cfg.inKey.empty()) cfg.inKey = newID();
}

// ---- saving ----------------------------------------------------------------------------

std::optional<std::string> encodeConfig(const Config& cfg) {
    const auto inKey = sealKey(cfg.inKey);
    if (!inKey) return std::nullopt;
    std::string out = "{\n";
    member(out, "  ", "http");
    json::appendInt(out, cfg.httpPort);
    out += ",\n";
    member(out, "  ", "inPort");
    json::appendInt(out, cfg.inPort);
    out += ",\n";
    textMember(out, "  ", "inKey", *inKey);
    textMember(out, "  ", "ffmpeg", cfg.ffmpegPath);
    member(out, "  ", "dests");
    if (!cfg.dests) {
        out += "null\n";
    } else {
        bool any = false;
        for (const auto& d : *cfg.dests) {
            if (!d) continue;
            out += any ? ",\n" : "[\n";
            any = true;
            if (!appendDest(out, *d)) return std::nullopt;
        }
        out += any ? "\n  ]\n" : "[]\n";
    }
    out += '}';
    return out;
}

SaveResult saveConfig(const std::string& path, const Config& cfg, std::string* reason) {
    return writeConfig(path, encodeConfig(cfg), reason);
}

SaveResult writeConfig(const std::string& path, const std::optional<std::string>& text, std::string* reason) {
    if (!text) return SaveResult::keyUnprotected;
    // A temporary left by a failure (partial, or holding keys that never
    // reached the file) is removed: nothing ever reads it.
    auto status = platform::replaceFileContents(path, *text);
    if (status) return SaveResult::written;
    if (reason) *reason = std::move(status.error);
    return SaveResult::notWritten;
}

std::string moveAside(const std::string& path, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(now);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()));
    const std::string base = path + ".bad-" + stamp;
    // Never replace an earlier moved-aside file: that would lose it.
    std::string target = base;
    for (int n = 1; platform::exists(target); ++n) target = base + "-" + std::to_string(n);
    if (!platform::replaceFile(path, target)) return {};
    return target;
}

std::string moveAside(const std::string& path) { return moveAside(path, std::chrono::system_clock::now()); }

}  // namespace castrel
