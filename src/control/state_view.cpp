#include "control/state_view.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "control/responses.hpp"
#include "media/hub.hpp"
#include "platform/autostart.hpp"
#include "platform/environment.hpp"
#include "relay/dest.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "store/config.hpp"
#include "support/json_out.hpp"
#include "version.hpp"
#include "support/thread_safety.hpp"

namespace castrel::control {

namespace {

constexpr std::string_view bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // ••••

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

// The streams a live destination goes without, by name.
void appendMissing(std::string& out, int tracks) {
    out += '[';
    if (tracks & track::video) json::appendString(out, "video");
    if (tracks & track::audio) {
        if (tracks & track::video) out += ',';
        json::appendString(out, "audio");
    }
    out += ']';
}

std::string liveMsg(const Dest& d, std::string_view state) REQUIRES(d.mu) {
    if (state != words::live || d.status.missing == 0) return d.status.msg;
    return texts::liveWithout(d.status.missing & track::audio, d.status.missing & track::video);
}

void appendDestView(std::string& out, Dest& d, std::chrono::steady_clock::duration inputQuiet) {
    LockGuard lock(d.mu);
    std::string_view state = d.status.state.empty() ? words::off : std::string_view(d.status.state);
    std::int64_t secs = 0;
    if (state == words::live)
        secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d.status.started)
                   .count();
    bool slow = d.subscriber && d.subscriber->slow();
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t retryIn = state == words::error ? secondsUntil(d.status.retryAt, now) : 0;
    double behind = 0;
    if (state == words::live && d.subscriber && d.status.sentUs >= 0)
        behind = std::round(d.subscriber->lag(std::chrono::microseconds(d.status.sentUs), now, inputQuiet) * 10) / 10;
    double dropped = 0;
    if (d.subscriber)
        dropped = d.status.drops.sample(d.subscriber.get(), d.subscriber->videoSeen.load(),
                                        d.subscriber->videoDropped.load(), now);

    out += '{';
    appendMember(out, "id", true), json::appendString(out, d.settings.id);
    appendMember(out, "name"), json::appendString(out, d.settings.name);
    appendMember(out, "preset"), json::appendString(out, d.settings.preset);
    // A key pasted into the address is no less a key than one in its field.
    appendMember(out, "url"),
        json::appendString(out, d.settings.key.empty() ? maskAddress(d.settings.url) : d.settings.url);
    appendMember(out, "keyHint"), json::appendString(out, hint(d.settings.key));
    appendMember(out, "hasKey"), json::appendBool(out, !d.settings.key.empty() || !d.settings.lostKey.empty());
    appendMember(out, "keyLost"), json::appendBool(out, !d.settings.lostKey.empty());
    appendMember(out, "enabled"), json::appendBool(out, d.settings.enabled);
    appendMember(out, "state"), json::appendString(out, state);
    appendMember(out, "msg"), json::appendString(out, liveMsg(d, state));
    appendMember(out, "kbps"), json::appendDouble(out, d.status.kbps);
    appendMember(out, "bytes"), json::appendInt(out, d.status.bytes);
    appendMember(out, "secs"), json::appendInt(out, secs);
    appendMember(out, "slow"), json::appendBool(out, slow);
    appendMember(out, "failures"), json::appendInt(out, d.status.failures);
    appendMember(out, "retryIn"), json::appendInt(out, retryIn);
    appendMember(out, "videoDropped"), json::appendDouble(out, std::round(dropped * 10) / 10);
    appendMember(out, "behind"), json::appendDouble(out, behind);
    // stop sets "off" directly: an old explanation must not outlive its error.
    appendMember(out, "why"), json::appendString(out, state == words::error ? d.status.why : std::string());
    appendMember(out, "missing"), appendMissing(out, state == words::live ? d.status.missing : 0);
    out += '}';
}

void appendOptional(std::string& out, const std::optional<double>& v) {
    if (v)
        json::appendDouble(out, *v);
    else
        out += "null";
}
void appendOptional(std::string& out, const std::optional<int>& v) {
    if (v)
        json::appendInt(out, *v);
    else
        out += "null";
}
void appendOptional(std::string& out, const std::string& v) {
    if (!v.empty())
        json::appendString(out, v);
    else
        out += "null";
}

// What the input carries; every member present, null when not known.
void appendStreamInfo(std::string& out, const StreamInfo& s) {
    out += '{';
    appendMember(out, "videoCodec", true), appendOptional(out, s.videoCodec);
    appendMember(out, "width"), appendOptional(out, s.width);
    appendMember(out, "height"), appendOptional(out, s.height);
    appendMember(out, "fps"), appendOptional(out, s.fps);
    appendMember(out, "keyframeInterval"), appendOptional(out, s.keyframeInterval);
    appendMember(out, "intraRefresh"), json::appendBool(out, s.intraRefresh);
    appendMember(out, "videoKbps"), appendOptional(out, s.videoKbps);
    appendMember(out, "audioCodec"), appendOptional(out, s.audioCodec);
    appendMember(out, "sampleRate"), appendOptional(out, s.sampleRate);
    appendMember(out, "channels"), appendOptional(out, s.channels);
    appendMember(out, "audioKbps"), appendOptional(out, s.audioKbps);
    appendMember(out, "noVideo"), json::appendBool(out, s.noVideo);
    appendMember(out, "noAudio"), json::appendBool(out, s.noAudio);
    out += '}';
}

}  // namespace

HttpResponse state(App& app) {
    // Read from the system each time: the user may change it by hand.
    bool autostart = platform::autostartEnabled(platform::executablePath());
    LockGuard lock(app.mu);
    const bool up = app.hub.isUp();
    const bool portTaken = app.ingestPort.taken(up, std::chrono::steady_clock::now());
    const bool listening = up && !portTaken;
    const auto quiet = app.hub.quietFor();
    std::string dests = "[";
    if (app.cfg.dests) {
        bool first = true;
        for (const auto& d : *app.cfg.dests) {
            if (!d) continue;
            if (!first) dests += ',';
            first = false;
            appendDestView(dests, *d, quiet);
        }
    }
    dests += ']';
    bool input = app.hub.live();
    std::optional<StreamInfo> stream;
    if (input) stream = app.hub.streamInfo();

    // Members in byte order of their names.
    std::string out = "{";
    appendMember(out, "autostart", true), json::appendBool(out, autostart);
    appendMember(out, "dests"), out += dests;
    appendMember(out, "ffmpeg"), json::appendBool(out, !app.ffmpeg.path.empty());
    appendMember(out, "ffmpegError"), json::appendString(out, app.ffmpeg.failure.empty() ? "" : ffmpegUnusableAdvice());
    appendMember(out, "ffmpegMissing"), json::appendString(out, app.ffmpeg.path.empty() ? app.ffmpeg.missing : "");
    appendMember(out, "ffmpegPath"), json::appendString(out, app.ffmpeg.path);
    appendMember(out, "ffmpegTooOld"), json::appendBool(out, ffmpegTooOld(app.ffmpeg.version));
    appendMember(out, "ffmpegVersion"), json::appendString(out, app.ffmpeg.version.text);
    appendMember(out, "inPortRefused"), json::appendBool(out, portTaken && app.ingestPort.refused());
    appendMember(out, "inPortTaken"), json::appendBool(out, portTaken);
    appendMember(out, "input"), json::appendBool(out, input);
    // The input counts as live for a while after its last data: the page
    // tells "OBS just stopped" from this long before that ends.
    const double quietSecs = std::chrono::duration<double>(quiet).count();
    appendMember(out, "inputQuiet"), json::appendDouble(out, input ? std::floor(quietSecs * 10) / 10 : 0.0);
    appendMember(out, "inputUnreadable"),
        json::appendBool(out, app.ingest.unreadable.now(std::chrono::steady_clock::now()));
    appendMember(out, "key"), json::appendString(out, app.cfg.inKey);
    appendMember(out, "listening"), json::appendBool(out, listening);
    appendMember(out, "logElsewhere"), json::appendBool(out, app.logElsewhere);
    appendMember(out, "logFile"), json::appendString(out, app.logFile);
    appendMember(out, "saveError"), json::appendString(out, app.saver.error());
    appendMember(out, "server"),
        json::appendString(out, "rtmp://127.0.0.1:" + std::to_string(app.cfg.inPort) + "/live");
    appendMember(out, "stream");
    if (stream)
        appendStreamInfo(out, *stream);
    else
        out += "null";
    appendMember(out, "version"), json::appendString(out, programVersion);
    out += '}';
    return jsonResponse(out);
}

}  // namespace castrel::control
