#include "relay/dest.hpp"
#include "media/hub.hpp"
#include "support/texts.hpp"

#include <algorithm>

namespace castrel {

namespace {

constexpr std::size_t msgLimit = 160;
constexpr std::string_view ellipsis = "…";
constexpr std::string_view mask = "***";

void assignState(Dest& d, std::string_view state, std::string_view msg) REQUIRES(d.mu) {
    d.status.state = state;
    d.status.msg = msg;
    d.status.why.clear();
    d.status.retryAt = {};
    // A rate is only meaningful while the relay is live.
    if (state != words::live) d.status.kbps = 0;
}

// The scheme of a URL (the letters, digits, "+", "-" and "." before its
// first ":") in lower case: ffmpeg knows its protocols only by that name.
void lowerScheme(std::string& url) {
    auto isSchemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    std::size_t end = 0;
    while (end < url.size() && isSchemeChar(url[end])) ++end;
    if (end == url.size() || url[end] != ':') return;
    for (std::size_t i = 0; i < end; ++i)
        if (url[i] >= 'A' && url[i] <= 'Z') url[i] = char(url[i] - 'A' + 'a');
}

}  // namespace

void Dest::set(std::string_view newState, std::string_view newMsg) {
    LockGuard lock(mu);
    assignState(*this, newState, newMsg);
}

bool Dest::setIf(const Token& token, std::string_view newState, std::string_view newMsg) {
    LockGuard lock(mu);
    // stop fires the token under mu, so a check here orders every write
    // either before stop's "off" or not at all.
    if (token.fired()) return false;
    assignState(*this, newState, newMsg);
    return true;
}

bool Dest::failedIf(const Token& token, std::string_view newMsg, std::string_view newWhy,
                    std::chrono::milliseconds wait) {
    LockGuard lock(mu);
    if (token.fired()) return false;
    assignState(*this, words::error, newMsg);
    status.why = newWhy;
    ++status.failures;
    status.retryAt = std::chrono::steady_clock::now() + wait;
    return true;
}

bool Dest::retry() {
    LockGuard lock(mu);
    if (!retryNow) return false;
    retryNow->cancel();
    return true;
}

double DropWindow::sample(const void* subscriber, std::int64_t seen, std::int64_t dropped, Clock::time_point now) {
    if (subscriber != subscriber_) {
        // Its counts began at zero, a moment ago.
        subscriber_ = subscriber;
        ring_[0] = Sample{now, 0, 0};
        next_ = count_ = 1;
    }
    // The oldest sample still inside the window is the base.
    const Sample* base = nullptr;
    for (std::size_t k = 0; k < count_; ++k) {
        const Sample& s = ring_[(next_ + kept - count_ + k) % kept];
        if (now - s.at < window) {
            base = &s;
            break;
        }
    }
    double share = 0;
    const std::int64_t seenDelta = base ? seen - base->seen : seen;
    const std::int64_t droppedDelta = base ? dropped - base->dropped : dropped;
    if (seenDelta > 0) share = 100.0 * double(droppedDelta) / double(seenDelta);
    // At most two samples a second, so the ring covers the window.
    const bool recent = count_ > 0 && now - ring_[(next_ + kept - 1) % kept].at < std::chrono::milliseconds(500);
    if (!recent) {
        ring_[next_] = Sample{now, seen, dropped};
        next_ = (next_ + 1) % kept;
        if (count_ < kept) ++count_;
    }
    return std::min(100.0, std::max(0.0, share));
}

std::string publishTarget(std::string url, std::string_view key) {
    lowerScheme(url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!key.empty()) {
        url += '/';
        url += key;
    }
    return url;
}

std::string Dest::target() const {
    LockGuard lock(mu);
    return publishTarget(settings.url, settings.key);
}

bool Dest::keyLost() const {
    LockGuard lock(mu);
    return !settings.lostKey.empty();
}

namespace {
// Caller holds mu.
std::string logName(const Dest& d) REQUIRES(d.mu) { return texts::destLogName(d.settings.name); }
}  // namespace

bool Dest::lacks(const Token& token, int tracks, std::string_view why, const LogSink& log) {
    std::string line;
    {
        LockGuard lock(mu);
        if (token.fired() || status.missing == tracks) return false;
        if (!status.lackRestarted) {
            status.lackRestarted = true;
            return true;
        }
        status.missing = tracks;
        line = logName(*this) + texts::liveWithout((tracks & track::audio) != 0, (tracks & track::video) != 0) + ": " +
               std::string(why);
    }
    if (log) log(line);
    return false;
}

void Dest::lacksAfresh() {
    LockGuard lock(mu);
    status.lackRestarted = false;
}

std::vector<std::string> Dest::failureLogged(std::string_view text) {
    LockGuard lock(mu);
    return streak.failed(logName(*this) + std::string(text));
}

std::vector<std::string> Dest::liveLogged() { return streak.recovered(logName(*this) + std::string(texts::liveAgain)); }

std::string maskSecret(std::string msg, std::string_view secret) {
    if (secret.empty()) return msg;
    std::string out;
    out.reserve(msg.size());
    std::size_t from = 0;
    for (std::size_t at; (at = msg.find(secret, from)) != std::string::npos; from = at + secret.size()) {
        out.append(msg, from, at - from);
        out += mask;
    }
    out.append(msg, from, std::string::npos);
    return out;
}

std::string_view addressSecret(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::size_t path = url.find('/', scheme + 3);
    if (path == std::string_view::npos) return {};
    const std::size_t appEnd = url.find_first_of("/?", path + 1);
    if (appEnd == std::string_view::npos) return {};
    return url.substr(appEnd + 1);
}

std::string maskAddress(std::string_view url) {
    const std::string_view secret = addressSecret(url);
    if (secret.empty()) return std::string(url);
    const std::size_t at = static_cast<std::size_t>(secret.data() - url.data());
    return std::string(url.substr(0, at)) + std::string(mask) + std::string(url.substr(at + secret.size()));
}

std::string restoreAddress(std::string sent, std::string_view stored) {
    const std::string_view shown = addressSecret(sent);
    const std::string_view secret = addressSecret(stored);
    if (shown != mask || secret.empty()) return sent;
    const std::size_t at = static_cast<std::size_t>(shown.data() - sent.data());
    return sent.replace(at, mask.size(), secret);
}

bool moveKeyOutOfAddress(std::string& url, std::string& key) {
    if (!key.empty()) return false;
    const std::string_view secret = addressSecret(url);
    if (secret.empty() || secret == mask) return false;
    const std::size_t at = static_cast<std::size_t>(secret.data() - url.data());
    std::string server = url.substr(0, at - 1);
    std::string moved(secret);
    // Only a split that publishes to the very same address ("?k=1" or an
    // empty application could not be joined back with "/").
    if (url[at - 1] != '/' || publishTarget(server, moved) != publishTarget(url, "")) return false;
    url = std::move(server);
    key = std::move(moved);
    return true;
}

std::string cleanMsg(std::string msg, const Dest& dest) {
    std::string key;
    {
        LockGuard lock(dest.mu);
        key = dest.settings.key.empty() ? std::string(addressSecret(dest.settings.url)) : dest.settings.key;
    }
    msg = maskSecret(std::move(msg), key);
    if (msg.size() > msgLimit) {
        // Bytes, not characters: the page's JSON writer repairs a split character.
        msg.resize(msgLimit);
        msg += ellipsis;
    }
    return msg;
}

}  // namespace castrel
