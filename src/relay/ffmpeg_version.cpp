#include "relay/ffmpeg_version.hpp"
#include "support/texts.hpp"

#include <optional>
#include <utility>

namespace castrel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The line that begins with prefix (after leading blanks), without the prefix.
std::optional<std::string_view> lineAfter(std::string_view text, std::string_view prefix) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Leading decimal digits as a number; -1 when there are none (or too many).
int leadingNumber(std::string_view& v) {
    int n = 0;
    std::size_t i = 0;
    for (; i < v.size() && isDigit(v[i]); ++i) {
        if (i >= 6) return -1;
        n = n * 10 + (v[i] - '0');
    }
    if (i == 0) return -1;
    v.remove_prefix(i);
    return n;
}

// "5.1.6-0+deb12u1" gives "5.1.6"; a build date or a git describe gives nothing.
std::optional<std::string> releaseNumber(std::string_view word) {
    // Release tags of the git tree are spelt "n6.1.1".
    if (word.size() > 1 && word[0] == 'n' && isDigit(word[1])) word.remove_prefix(1);
    const std::string_view start = word;
    int parts = 0;
    while (parts < 3 && leadingNumber(word) >= 0) {
        ++parts;
        if (word.size() < 2 || word[0] != '.' || !isDigit(word[1]) || parts == 3) break;
        word.remove_prefix(1);
    }
    if (parts < 2) return std::nullopt;
    if (!word.empty() && (isDigit(word[0]) || word[0] == '.')) return std::nullopt;
    return std::string(start.substr(0, start.size() - word.size()));
}

// libavformat's major version names the release series it came with.
int seriesOfLibavformat(int lavf) { return lavf >= 57 ? lavf - 54 : 2; }

}  // namespace

FFmpegVersion parseFFmpegVersion(std::string_view out) {
    FFmpegVersion v;
    auto head = lineAfter(out, "ffmpeg version ");
    if (!head) return v;
    std::string_view word = head->substr(0, head->find_first_of(" \t\r"));
    if (auto number = releaseNumber(word)) {
        v.text = *number;
        std::string_view n = *number;
        v.major = leadingNumber(n);
        return v;
    }
    if (auto lavf = lineAfter(out, "libavformat")) {
        std::string_view rest = *lavf;
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const int major = leadingNumber(rest);
        if (major > 0 && rest.starts_with('.')) {
            v.text = "git (libavformat " + std::to_string(major) + ")";
            v.major = seriesOfLibavformat(major);
        }
    }
    return v;
}

namespace {

// The libraries ffmpeg can do TLS with. Those named first are preferred by
// its configure: schannel and securetransport give way to any of the others.
constexpr std::string_view tlsLibraries[] = {"gnutls", "openssl", "libtls", "mbedtls", "schannel", "securetransport"};

// Whether the configuration asks for the library: the last of its
// --enable-/--disable- options counts.
std::optional<bool> configured(std::string_view config, std::string_view name) {
    std::optional<bool> on;
    std::size_t from = 0;
    while (from < config.size()) {
        // Windows builds end their lines with CR LF.
        std::size_t end = config.find_first_of(" \t\r", from);
        if (end == std::string_view::npos) end = config.size();
        std::string_view word = config.substr(from, end - from);
        from = end + 1;
        for (auto [prefix, value] :
             {std::pair{std::string_view("--enable-"), true}, std::pair{std::string_view("--disable-"), false}})
            if (word.starts_with(prefix) && word.substr(prefix.size()) == name) on = value;
    }
    return on;
}

TlsCheck checkOf(std::string_view library, bool windows) {
    if (library.empty() || library == "mbedtls") return TlsCheck::cannot;
    // OpenSSL's own store is a file of its build, never the Windows one; on
    // Linux ffmpeg loads the system's only in its newer releases.
    if (library == "openssl" || library == "libtls") return windows ? TlsCheck::cannot : TlsCheck::unknown;
    return TlsCheck::verifies;
}

}  // namespace

FFmpegTls parseFFmpegTls(std::string_view out, bool windows) {
    auto config = lineAfter(out, "configuration:");
    if (!config) return {};
    FFmpegTls tls;
    for (std::string_view name : tlsLibraries) {
        if (configured(*config, name).value_or(false)) {
            tls.library = name;
            break;
        }
    }
    const bool autodetect = configured(*config, "autodetect").value_or(true);
    if (tls.library.empty() && windows && autodetect && configured(*config, "schannel").value_or(true))
        tls.library = "schannel";
    tls.check = checkOf(tls.library, windows);
    return tls;
}

std::string rtmpsRefusal(const FFmpegTls& tls) {
    if (tls.check != TlsCheck::cannot) return {};
    if (tls.library.empty()) return std::string(texts::ffmpegNoTls);
    return texts::ffmpegTlsUnchecked(tls.library);
}

std::string ffmpegRunFailure(std::string_view out, std::string_view exitText, std::string_view lastErrLine,
                             bool endedByCaller) {
    if (endedByCaller || lineAfter(out, "ffmpeg version ")) return {};
    std::string why = exitText.empty() ? std::string(texts::printedNothing) : std::string(exitText);
    if (!lastErrLine.empty()) {
        why += ": ";
        why += lastErrLine;
    }
    return why;
}

}  // namespace castrel
