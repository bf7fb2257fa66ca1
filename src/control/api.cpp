// The control API: Host check, origin guard, router and the handlers.
#include "control/api.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "app.hpp"
#include "control/page.hpp"
#include "media/hub.hpp"
#include "platform/autostart.hpp"
#include "platform/environment.hpp"
#include "relay/dest.hpp"
#include "relay/startup.hpp"
#include "store/config.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "version.hpp"

namespace castrel {

namespace {

namespace msg {
constexpr std::string_view badOrigin = "Nguồn không hợp lệ";
constexpr std::string_view badData = "Dữ liệu không hợp lệ";
constexpr std::string_view noName = "Hãy đặt tên cho đích";
constexpr std::string_view badScheme = "Địa chỉ máy chủ phải bắt đầu bằng rtmp:// hoặc rtmps://";
constexpr std::string_view noDest = "Không có đích này";
constexpr std::string_view badAction = "Lệnh không đúng";
constexpr std::string_view autostartFailed = "Không ghi được chế độ khởi động cùng Windows";
constexpr std::string_view otherAccount = "Trang điều khiển chỉ dùng được từ tài khoản đang chạy Varoke Castrel.";
constexpr std::string_view otherAccountLog = "Từ chối kết nối tới trang điều khiển từ tài khoản khác";
}  // namespace msg

constexpr std::size_t saveBodyLimit = 65536;
constexpr std::string_view bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // ••••
constexpr std::string_view replacement = "\xEF\xBF\xBD";                              // U+FFFD

// ---- small text helpers -------------------------------------------------------

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool startsWithIgnoreCaseAscii(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoreCaseAscii(s.substr(0, prefix.size()), prefix);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlongs, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    char32_t v;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
        (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    if (cp) *cp = v;
    return n;
}

// Every byte that is not part of valid UTF-8 becomes U+FFFD, as JSON readers
// of the page's own kind decode such text.
std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SequenceAt(s, i);
        if (n == 0) {
            out += replacement;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// s must be valid UTF-8.
std::string trimUnicodeSpace(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        char32_t cp = 0;
        std::size_t n = utf8SequenceAt(s, begin, &cp);
        if (n == 0 || !isUnicodeSpace(cp)) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t n = utf8SequenceAt(s, start, &cp);
        if (n != end - start || !isUnicodeSpace(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of one path segment; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Bytes a Location header may carry as they are; the rest is escaped.
// Browsers read a "\" in a path as "/", so "/\evil.com" would leave the
// server: it is escaped too.
std::string escapeForHeader(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- responses ----------------------------------------------------------------

HttpResponse plainError(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

void writeJSON(HttpResponse& w, std::string_view encoded) {
    w.headers.emplace_back("Content-Type", "application/json");
    w.headers.emplace_back("Cache-Control", "no-store");
    w.body.assign(encoded);
    w.body += '\n';
}

HttpResponse jsonResponse(std::string_view encoded) {
    HttpResponse r;
    writeJSON(r, encoded);
    return r;
}

HttpResponse fail(int status, std::string_view message) {
    std::string out = "{\"error\":";
    json::appendString(out, message);
    out += '}';
    HttpResponse r;
    r.status = status;
    writeJSON(r, out);
    return r;
}

HttpResponse okResponse() { return jsonResponse("{\"ok\":true}"); }

// ---- Host check and origin guard ------------------------------------------------

// Only the names this machine's own page, dock and browser use: a page of
// any other site whose name resolves to 127.0.0.1 arrives with its own name.
bool hostAllowed(std::string_view host, std::int64_t port) {
    std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
    std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || equalsIgnoreCaseAscii(name, "localhost");
}

// An origin is a scheme, a host and perhaps a port, nothing more: browsers
// never send a user, a path (not even "/"), a query or a fragment. The URL
// parser alone would read "http://127.0.0.1:5310.evil.com" as host, port and
// the path ".evil.com".
bool sameOrigin(const HttpRequest& r, std::string_view host) {
    if (!r.hasOrigin || r.origin.empty()) return true;
    auto url = boost::urls::parse_uri(r.origin);
    if (!url || !url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) return false;
    if (!url->encoded_path().empty() || url->has_query() || url->has_fragment()) return false;
    if (url->has_port() && url->port().empty()) return false;
    // Host with its port exactly as written: no case folding, no default port.
    return url->encoded_host_and_port() == host;
}

// ---- the request target -------------------------------------------------------

struct Target {
    std::string path;   // escaped, begins with "/"
    std::string query;  // escaped, without "?"
    std::string host;   // the authority of an absolute-form target
    bool absolute = false;
};

std::optional<Target> splitTarget(std::string_view t) {
    Target out;
    if (!t.empty() && t.front() == '/') {
        auto q = t.find('?');
        out.path = std::string(t.substr(0, q));
        if (q != std::string_view::npos) out.query = std::string(t.substr(q + 1));
        return out;
    }
    auto url = boost::urls::parse_absolute_uri(t);
    if (!url || !url->has_authority()) return std::nullopt;
    out.absolute = true;
    out.host = std::string(url->encoded_host_and_port());
    out.path = std::string(url->encoded_path());
    if (out.path.empty()) out.path = "/";
    if (out.path.front() != '/') return std::nullopt;
    out.query = std::string(url->encoded_query());
    return out;
}

bool isDotSegment(std::string_view s) {
    return s == "." || equalsIgnoreCaseAscii(s, "%2e");
}
bool isDotDotSegment(std::string_view s) {
    return s == ".." || equalsIgnoreCaseAscii(s, ".%2e") || equalsIgnoreCaseAscii(s, "%2e.") ||
           equalsIgnoreCaseAscii(s, "%2e%2e");
}

std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> segs;
    std::size_t start = 1;
    for (;;) {
        auto slash = path.find('/', start);
        segs.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segs;
}

// Lexical clean-up of an absolute path: doubled slashes, "." and ".." go;
// a trailing slash stays (except that "/" alone never grows one).
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    auto segs = splitSegments(path);
    for (auto s : segs) {
        if (s.empty() || isDotSegment(s)) continue;
        if (isDotDotSegment(s)) {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(s);
    }
    std::string out;
    for (auto s : kept) {
        out += '/';
        out += s;
    }
    if (out.empty()) return "/";
    // Only a written trailing slash stays: "/a/." cleans to "/a".
    if (segs.back().empty()) out += '/';
    return out;
}

HttpResponse redirect(const std::string& method, std::string location) {
    HttpResponse r;
    r.status = 301;
    r.headers.emplace_back("Location", location);
    if (method == "GET" || method == "HEAD")
        r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    if (method == "GET") r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    return r;
}

// ---- the state object ----------------------------------------------------------

std::string hint(std::string_view key) {
    if (key.empty()) return "";
    if (key.size() <= 6) return std::string(bullets);
    std::string out(key.substr(0, 3));
    out += bullets;
    out += key.substr(key.size() - 2);
    return out;
}

void appendMember(std::string& out, std::string_view name, bool first = false) {
    if (!first) out += ',';
    json::appendString(out, name);
    out += ':';
}

// Whole seconds until t, rounded up, as the card counts down; 0 once due.
std::int64_t secondsUntil(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
    if (t <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return (ms + 999) / 1000;
}

void appendDestView(std::string& out, Dest& d, std::chrono::steady_clock::duration inputQuiet) {
    std::lock_guard lock(d.mu);
    std::string_view state = d.state.empty() ? words::off : std::string_view(d.state);
    std::int64_t secs = 0;
    if (state == words::live)
        secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                d.started)
                   .count();
    bool slow = d.sub && d.sub->slow();
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t retryIn = state == words::error ? secondsUntil(d.retryAt, now) : 0;
    double behind = 0;
    if (state == words::live && d.sub && d.sentUs >= 0)
        behind = std::round(d.sub->behind(std::chrono::microseconds(d.sentUs), now, inputQuiet) * 10) / 10;
    double dropped = 0;
    if (d.sub)
        dropped = d.drops.sample(d.sub.get(), d.sub->videoSeen.load(), d.sub->videoDropped.load(), now);

    out += '{';
    appendMember(out, "id", true), json::appendString(out, d.ID);
    appendMember(out, "name"), json::appendString(out, d.Name);
    appendMember(out, "preset"), json::appendString(out, d.Preset);
    // A key pasted into the address is no less a key than one in its field.
    appendMember(out, "url"), json::appendString(out, d.Key.empty() ? maskAddress(d.URL) : d.URL);
    appendMember(out, "keyHint"), json::appendString(out, hint(d.Key));
    appendMember(out, "hasKey"), json::appendBool(out, !d.Key.empty() || !d.LostKey.empty());
    appendMember(out, "keyLost"), json::appendBool(out, !d.LostKey.empty());
    appendMember(out, "enabled"), json::appendBool(out, d.Enabled);
    appendMember(out, "state"), json::appendString(out, state);
    appendMember(out, "msg"), json::appendString(out, d.msg);
    appendMember(out, "kbps"), json::appendDouble(out, d.kbps);
    appendMember(out, "bytes"), json::appendInt(out, d.bytes);
    appendMember(out, "secs"), json::appendInt(out, secs);
    appendMember(out, "slow"), json::appendBool(out, slow);
    appendMember(out, "failures"), json::appendInt(out, d.failures);
    appendMember(out, "retryIn"), json::appendInt(out, retryIn);
    appendMember(out, "videoDropped"), json::appendDouble(out, std::round(dropped * 10) / 10);
    appendMember(out, "behind"), json::appendDouble(out, behind);
    // stop sets "off" directly: an old explanation must not outlive its error.
    appendMember(out, "why"), json::appendString(out, state == words::error ? d.why : std::string());
    out += '}';
}

void appendOptional(std::string& out, const std::optional<double>& v) {
    if (v) json::appendDouble(out, *v);
    else out += "null";
}
void appendOptional(std::string& out, const std::optional<int>& v) {
    if (v) json::appendInt(out, *v);
    else out += "null";
}
void appendOptional(std::string& out, const std::string& v) {
    if (!v.empty()) json::appendString(out, v);
    else out += "null";
}

// What the input carries; every member present, null when not known.
void appendStreamInfo(std::string& out, const StreamInfo& s) {
    out += '{';
    appendMember(out, "videoCodec", true), appendOptional(out, s.videoCodec);
    appendMember(out, "width"), appendOptional(out, s.width);
    appendMember(out, "height"), appendOptional(out, s.height);
    appendMember(out, "fps"), appendOptional(out, s.fps);
    appendMember(out, "keyframeInterval"), appendOptional(out, s.keyframeInterval);
    appendMember(out, "videoKbps"), appendOptional(out, s.videoKbps);
    appendMember(out, "audioCodec"), appendOptional(out, s.audioCodec);
    appendMember(out, "sampleRate"), appendOptional(out, s.sampleRate);
    appendMember(out, "channels"), appendOptional(out, s.channels);
    appendMember(out, "audioKbps"), appendOptional(out, s.audioKbps);
    appendMember(out, "noVideo"), json::appendBool(out, s.noVideo);
    out += '}';
}

HttpResponse state(App& app) {
    // Read from the system each time: the user may change it by hand.
    bool autostart = platform::autostartEnabled(platform::executablePath());
    std::lock_guard lock(app.mu);
    const bool up = app.hub->isUp();
    const bool portTaken = app.ingestPort.taken(up, std::chrono::steady_clock::now());
    const bool listening = up && !portTaken;
    const auto quiet = app.hub->quietFor();
    std::string dests = "[";
    if (app.cfg.Dests) {
        bool first = true;
        for (const auto& d : *app.cfg.Dests) {
            if (!d) continue;
            if (!first) dests += ',';
            first = false;
            appendDestView(dests, *d, quiet);
        }
    }
    dests += ']';
    bool input = app.hub->Live();
    std::optional<StreamInfo> stream;
    if (input) stream = app.hub->streamInfo();

    // Members in byte order of their names.
    std::string out = "{";
    appendMember(out, "autostart", true), json::appendBool(out, autostart);
    appendMember(out, "dests"), out += dests;
    appendMember(out, "ffmpeg"), json::appendBool(out, !app.ff.empty());
    appendMember(out, "ffmpegError"), json::appendString(out, app.ffFailure.empty() ? "" : ffmpegUnusableAdvice());
    appendMember(out, "ffmpegPath"), json::appendString(out, app.ff);
    appendMember(out, "ffmpegTooOld"), json::appendBool(out, ffmpegTooOld(app.ffVersion));
    appendMember(out, "ffmpegVersion"), json::appendString(out, app.ffVersion.text);
    appendMember(out, "inPortTaken"), json::appendBool(out, portTaken);
    appendMember(out, "input"), json::appendBool(out, input);
    appendMember(out, "key"), json::appendString(out, app.cfg.InKey);
    appendMember(out, "listening"), json::appendBool(out, listening);
    appendMember(out, "saveError"), json::appendString(out, app.saveError());
    appendMember(out, "server"),
        json::appendString(out, "rtmp://127.0.0.1:" + std::to_string(app.cfg.InPort) + "/live");
    appendMember(out, "stream");
    if (stream) appendStreamInfo(out, *stream);
    else out += "null";
    appendMember(out, "version"), json::appendString(out, programVersion);
    out += '}';
    return jsonResponse(out);
}

// The change is made; what it saves is taken under the lock, and written
// once the lock is let go, so that the state and the page never wait for the
// disk. The answer still waits for it: an answered change is in the file.
void saveThenUnlock(App& app, std::unique_lock<std::mutex>& lock) {
    SaveSnapshot snapshot = app.snapshotForSave();
    lock.unlock();
    app.writeSave(snapshot);
}

// ---- the save request ------------------------------------------------------------

struct SaveRequest {
    std::string ID, Name, Preset, URL, Key;
};

// Member names fold as Unicode simple case folding does for these five:
// besides ASCII, "ſ" is an "s", "K" (Kelvin) a "k", "ı" and "İ" are "i".
std::string foldName(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        std::size_t n = utf8SequenceAt(in, i, &cp);
        if (n == 0) {
            out += '\xFF';  // matches nothing
            ++i;
            continue;
        }
        switch (cp) {
            case 0x017F: out += 's'; break;
            case 0x212A: out += 'k'; break;
            case 0x0130: case 0x0131: out += 'i'; break;
            default:
                if (n == 1) out += lowerAscii(static_cast<char>(cp));
                else out.append(in.substr(i, n));
        }
        i += n;
    }
    return out;
}

// SAX handler that fills a SaveRequest from the members of a top-level object.
class SaveRequestReader {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    explicit SaveRequestReader(SaveRequest& req) : req_(req) {}

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code& ec) {
        if (!nonTextAllowed(ec)) return false;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return closed(); }
    bool on_array_begin(boost::json::error_code& ec) {
        if (depth_ == 0) return reject(ec);  // the request is an object or null
        if (!nonTextAllowed(ec)) return false;
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return closed(); }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            field_ = fieldFor(key_);
            key_.clear();
        }
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1 && field_) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (depth_ == 1 && field_) {
            text_.append(s.data(), s.size());
            *field_ = toValidUtf8(text_);
            text_.clear();
            field_ = nullptr;
        }
        return true;
    }

    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& ec) {
        return scalar(ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) {
        return scalar(ec);
    }
    bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
        return scalar(ec);
    }
    bool on_bool(bool, boost::json::error_code& ec) { return scalar(ec); }
    bool on_null(boost::json::error_code&) {
        if (depth_ == 1 && field_) {
            field_->clear();
            field_ = nullptr;
        }
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    std::string* fieldFor(std::string_view key) {
        std::string k = foldName(key);
        if (k == "id") return &req_.ID;
        if (k == "name") return &req_.Name;
        if (k == "preset") return &req_.Preset;
        if (k == "url") return &req_.URL;
        if (k == "key") return &req_.Key;
        return nullptr;
    }
    static bool reject(boost::json::error_code& ec) {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return false;
    }
    // An object or array: not as a matched member's value.
    bool nonTextAllowed(boost::json::error_code& ec) {
        if (depth_ == 1 && field_) return reject(ec);
        if (depth_ == 1) field_ = nullptr;
        return true;
    }
    bool scalar(boost::json::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (depth_ == 1 && field_) return reject(ec);
        return true;
    }
    bool closed() {
        --depth_;
        return true;
    }

    SaveRequest& req_;
    int depth_ = 0;
    std::string* field_ = nullptr;  // the member whose value comes next, when matched
    std::string key_;
    std::string text_;
};

// The first JSON value of the first 64 KiB of the body; whatever follows it
// is not looked at.
std::optional<SaveRequest> decodeSaveRequest(std::string_view whole) {
    std::string body(whole.substr(0, std::min(whole.size(), saveBodyLimit)));
    json::replaceLoneSurrogates(body);
    SaveRequest req;
    boost::json::parse_options opt;
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;  // turned into U+FFFD per byte, not refused
    boost::json::basic_parser<SaveRequestReader> p(opt, req);
    boost::json::error_code ec;
    p.write_some(false, body.data(), body.size(), ec);
    if (ec || !p.done()) return std::nullopt;
    return req;
}

bool validScheme(std::string_view url) {
    return startsWithIgnoreCaseAscii(url, "rtmp://") || startsWithIgnoreCaseAscii(url, "rtmps://");
}

HttpResponse save1(App& app, std::string_view body) {
    auto decoded = decodeSaveRequest(body);
    if (!decoded) return fail(400, msg::badData);
    SaveRequest req = std::move(*decoded);
    req.Name = trimUnicodeSpace(req.Name);
    req.URL = trimUnicodeSpace(req.URL);
    req.Key = trimUnicodeSpace(req.Key);
    if (req.Name.empty()) return fail(400, msg::noName);
    if (!validScheme(req.URL)) return fail(400, msg::badScheme);

    std::unique_lock lock(app.mu);
    auto d = app.find(req.ID);
    if (!d) {
        d = std::make_shared<Dest>();
        d->ID = newID();
        d->state = std::string(words::off);
        if (!app.cfg.Dests) app.cfg.Dests.emplace();
        app.cfg.Dests->push_back(d);
    }
    bool restart;
    {
        std::lock_guard dl(d->mu);
        bool running = d->cancel.has_value();
        if (d->Key.empty()) {
            // The address as the page was shown it keeps the key that sat in it,
            // and that key is stored protected, in the key's place.
            req.URL = restoreAddress(std::move(req.URL), d->URL);
            if (d->LostKey.empty()) moveKeyOutOfAddress(req.URL, req.Key);
        }
        const std::string before = publishTarget(d->URL, d->Key);
        const std::string after = publishTarget(req.URL, req.Key.empty() ? d->Key : req.Key);
        restart = running && before != after;
        d->Name = std::move(req.Name);
        d->Preset = std::move(req.Preset);
        d->URL = std::move(req.URL);
        if (!req.Key.empty()) {
            d->Key = std::move(req.Key);
            d->LostKey.clear();  // a key entered anew replaces the unreadable one
        }
    }
    if (restart) {
        app.stop(d);
        app.start(d);
    }
    saveThenUnlock(app, lock);
    std::string out = "{\"id\":";
    json::appendString(out, d->ID);
    out += '}';
    return jsonResponse(out);
}

// ---- actions ------------------------------------------------------------------------

HttpResponse destAction(App& app, std::string_view id, std::string_view act) {
    std::unique_lock lock(app.mu);
    auto d = app.find(id);
    if (!d) return fail(404, msg::noDest);
    if (act == "stop") {
        app.setOn(d, false);
    } else if (act == "start") {
        app.setOn(d, true);
    } else if (act == "delete") {
        app.setOn(d, false);
        auto& list = *app.cfg.Dests;
        list.erase(std::find(list.begin(), list.end(), d));
    } else {
        return fail(404, msg::badAction);
    }
    saveThenUnlock(app, lock);
    return okResponse();
}

// Ends a failed destination's back-off wait: its next attempt starts now.
// Nothing persisted changes, so nothing is saved.
HttpResponse retryAction(App& app, std::string_view id) {
    std::lock_guard lock(app.mu);
    auto d = app.find(id);
    if (!d) return fail(404, msg::noDest);
    d->retry();
    return okResponse();
}

HttpResponse bulkAction(App& app, std::string_view act) {
    if (act != "start" && act != "stop") return fail(404, msg::badAction);
    std::unique_lock lock(app.mu);
    bool on = act == "start";
    if (app.cfg.Dests)
        for (const auto& d : *app.cfg.Dests)
            if (d) app.setOn(d, on);
    saveThenUnlock(app, lock);
    return okResponse();
}

// Answers first; the token that an interrupt fires is fired once the answer
// is out, and shutdown then takes its one ordinary course.
HttpResponse quit(App& app) {
    HttpResponse r = okResponse();
    r.afterWrite = [ctx = app.ctx] { ctx.cancel(); };
    return r;
}

HttpResponse autostartAction(App& app, std::string_view act) {
    if (act != "on" && act != "off") return fail(404, msg::badAction);
    // One change at a time; the entry lives outside config.json, so App::mu
    // (which the state takes) is not held while the system writes it.
    std::lock_guard lock(app.autostartMu);
    const std::string program = platform::executablePath();
    bool ok = act == "on" ? platform::enableAutostart(program) : platform::disableAutostart(program);
    if (!ok) return fail(500, msg::autostartFailed);
    return okResponse();
}

// The page runs its own inline script and style and talks to this server
// alone; nothing else may run in it, and no other page may frame it (a
// frame under a foreign page's button would take the user's clicks).
const std::string& pagePolicy() {
    static const std::string policy = "default-src 'none'; script-src" + std::string(controlPageScriptHashes()) +
                                      "; style-src" + std::string(controlPageStyleHashes()) +
                                      "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'";
    return policy;
}
constexpr std::string_view otherPolicy = "default-src 'none'; frame-ancestors 'none'";

HttpResponse page() {
    HttpResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", pagePolicy()}};
    r.body = std::string(controlPage());
    return r;
}

HttpResponse icon() {
    HttpResponse r;
    r.headers = {{"Content-Type", "image/x-icon"}, {"Cache-Control", "max-age=86400"}};
    r.body = std::string(programIcon());
    return r;
}

// On every answer: never framed, never read as another type than it says,
// never taken into a foreign page as an image or a script.
void withSecurityHeaders(HttpResponse& r) {
    auto has = [&](std::string_view name) {
        return std::any_of(r.headers.begin(), r.headers.end(),
                           [&](const auto& h) { return equalsIgnoreCaseAscii(h.first, name); });
    };
    if (!has("Content-Security-Policy")) r.headers.emplace_back("Content-Security-Policy", otherPolicy);
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// ---- the router -------------------------------------------------------------------

enum class Route { page, icon, state, save, destAction, bulkAction, retry, quit, autostart };

struct Match {
    Route route;
    bool get;  // a GET route (answers HEAD too); else POST
    std::string id, act;
};

std::optional<Match> matchRoute(const std::vector<std::string>& s) {
    auto is = [&](std::size_t n) { return s.size() == n; };
    if (is(1) && s[0].empty()) return Match{Route::page, true, {}, {}};
    if (is(1) && s[0] == "favicon.ico") return Match{Route::icon, true, {}, {}};
    if (s.empty() || s[0] != "api") return std::nullopt;
    if (is(2) && s[1] == "state") return Match{Route::state, true, {}, {}};
    if (is(2) && s[1] == "dest") return Match{Route::save, false, {}, {}};
    if (is(4) && s[1] == "dest" && !s[2].empty() && !s[3].empty())
        return Match{Route::destAction, false, s[2], s[3]};
    if (is(3) && s[1] == "all" && !s[2].empty()) return Match{Route::bulkAction, false, {}, s[2]};
    if (is(3) && s[1] == "retry" && !s[2].empty()) return Match{Route::retry, false, s[2], {}};
    if (is(2) && s[1] == "quit") return Match{Route::quit, false, {}, {}};
    if (is(3) && s[1] == "autostart" && !s[2].empty()) return Match{Route::autostart, false, {}, s[2]};
    return std::nullopt;
}

HttpResponse dispatch(App& app, const Match& m, const HttpRequest& req) {
    switch (m.route) {
        case Route::page: return page();
        case Route::icon: return icon();
        case Route::state: return state(app);
        case Route::save: return save1(app, req.body);
        case Route::destAction: return destAction(app, m.id, m.act);
        case Route::bulkAction: return bulkAction(app, m.act);
        case Route::retry: return retryAction(app, m.id);
        case Route::quit: return quit(app);
        case Route::autostart: return autostartAction(app, m.act);
    }
    return plainError(404, "404 page not found\n");
}

HttpResponse route(App& app, const HttpRequest& req, const Target& target) {
    std::string clean = cleanPath(target.path);
    if (clean != target.path) {
        std::string location = escapeForHeader(clean);
        if (!target.query.empty()) location += "?" + escapeForHeader(target.query);
        return redirect(req.method, std::move(location));
    }
    std::vector<std::string> segments;
    for (auto raw : splitSegments(target.path)) {
        auto seg = percentDecode(raw);
        if (!seg) return plainError(400, "400 Bad Request\n");
        segments.push_back(std::move(*seg));
    }
    auto m = matchRoute(segments);
    if (!m) return plainError(404, "404 page not found\n");
    bool allowed = m->get ? (req.method == "GET" || req.method == "HEAD") : req.method == "POST";
    if (!allowed) {
        auto r = plainError(405, "Method Not Allowed\n");
        r.headers.emplace_back("Allow", m->get ? "GET, HEAD" : "POST");
        return r;
    }
    return dispatch(app, *m, req);
}

// The Host check, then the origin guard; nothing when both pass.
std::optional<HttpResponse> refusal(std::int64_t port, const HttpRequest& req, const std::optional<Target>& target) {
    // An absolute-form target names the host itself, and that is the one served.
    std::string_view host = target && target->absolute ? std::string_view(target->host)
                                                       : std::string_view(req.host);
    if (!hostAllowed(host, port)) return fail(403, msg::badOrigin);
    if (req.method != "GET" && !sameOrigin(req, host)) return fail(403, msg::badOrigin);
    return std::nullopt;
}

HttpResponse handle(App& app, std::int64_t port, const HttpRequest& req) {
    auto target = splitTarget(req.target);
    if (auto refused = refusal(port, req, target)) return std::move(*refused);
    if (!target) return plainError(400, "400 Bad Request\n");
    return route(app, req, *target);
}

}  // namespace

std::shared_ptr<Dest> App::find(std::string_view id) {
    if (!cfg.Dests) return nullptr;
    for (const auto& d : *cfg.Dests)
        if (d && d->ID == id) return d;
    return nullptr;
}

void App::setOn(const std::shared_ptr<Dest>& d, bool on) {
    {
        std::lock_guard lock(d->mu);
        d->Enabled = on;
    }
    if (on)
        start(d);
    else
        stop(d);
}

Handler routes(App& app, std::int64_t port) {
    return [&app, port](const HttpRequest& req) {
        HttpResponse r = handle(app, port, req);
        withSecurityHeaders(r);
        if (req.method == "HEAD") r.headOnly = true;
        return r;
    };
}

Screen guard(std::int64_t port) {
    return [port](const HttpRequest& req) {
        auto refused = refusal(port, req, splitTarget(req.target));
        if (refused) {
            withSecurityHeaders(*refused);
            if (req.method == "HEAD") refused->headOnly = true;
        }
        return refused;
    };
}

void addSecurityHeaders(HttpResponse& r) { withSecurityHeaders(r); }

Admission ownAccountOnly(AccountLookup lookup, std::function<void(std::string_view)> log) {
    if (!lookup) {
        auto accounts = std::make_shared<platform::PeerAccounts>();
        lookup = [accounts](const ConnectionEnds& e) { return accounts->of(e.server, e.peer); };
    }
    if (!log) log = [](std::string_view line) { logLine(line); };
    struct Streak {
        std::mutex mu;
        LogStreak lines;
    };
    auto streak = std::make_shared<Streak>();
    return [lookup = std::move(lookup), log = std::move(log), streak](const ConnectionEnds& ends) {
        platform::PeerAccount account = lookup(ends);
        std::vector<std::string> lines;
        {
            std::lock_guard lock(streak->mu);
            lines = account.own ? streak->lines.ended()
                                : streak->lines.failed(std::string(msg::otherAccountLog) + " (" + account.who + ")");
        }
        for (const auto& l : lines) log(l);
        if (account.own) return std::optional<HttpResponse>();
        HttpResponse r = plainError(403, std::string(msg::otherAccount) + "\n");
        r.headers.emplace_back("Cache-Control", "no-store");
        withSecurityHeaders(r);
        return std::optional<HttpResponse>(std::move(r));
    };
}

}  // namespace castrel
