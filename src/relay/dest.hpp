// One destination: its settings, its live status, and the handles of its
// worker.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/dest_settings.hpp"
#include "support/log.hpp"
#include "support/thread_safety.hpp"
#include "support/token.hpp"
#include "support/texts.hpp"

namespace castrel {

struct Subscriber;

// Cumulative counts of a subscriber's video packets, sampled over time: the
// share dropped within the last window. Not locked: its owner's lock guards it.
class DropWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto window = std::chrono::seconds(10);
    // Percent of video dropped since the oldest sample within the window
    // (0 when nothing was seen); a new subscriber starts afresh.
    double sample(const void* subscriber, std::int64_t seen, std::int64_t dropped, Clock::time_point now);

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t seen = 0, dropped = 0;
    };
    static constexpr std::size_t kept = 24;
    const void* subscriber_ = nullptr;
    std::array<Sample, kept> ring_{};
    std::size_t next_ = 0, count_ = 0;
};

namespace words {
inline constexpr std::string_view off = "off";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view live = "live";
inline constexpr std::string_view error = "error";
}  // namespace words

// What the card shows of a destination while it runs; never saved.
struct DestStatus {
    std::string state;
    std::string msg;
    double kbps = 0;
    std::int64_t bytes = 0;
    std::int64_t sentUs = -1;  // media time the child has written, -1 unknown
    std::chrono::steady_clock::time_point started{};
    // Times it has gone live: a glance once a second still learns of a
    // spell live too short to be seen.
    std::uint64_t wentLive = 0;
    // Health: failed attempts since switched on, the next attempt while
    // backing off (zero = none), and msg explained ("" = not known).
    std::int64_t failures = 0;
    std::chrono::steady_clock::time_point retryAt{};
    std::string why;
    // Video the hub dropped for this destination, sampled at each read of
    // the state, for the share over the last 10 s.
    DropWindow drops;
};

struct Dest {
    // Written under the App mutex and mu, so read under either. The analysis
    // has no "either": they carry no annotation.
    DestSettings settings;

    // Taken under the App mutex, and before any token's lock: stop fires the
    // worker's token with it held.
    mutable Mutex mu ACQUIRED_BEFORE(Token::State::mu);
    DestStatus status GUARDED_BY(mu);
    std::optional<Token> cancel GUARDED_BY(mu);  // set while a worker runs
    std::shared_ptr<Subscriber> subscriber GUARDED_BY(mu);
    // Set while the worker waits out its back-off: firing it ends the wait.
    std::optional<Token> retryNow GUARDED_BY(mu);
    // Failures for the log: once per streak, with the repeats counted.
    LogStreak streak GUARDED_BY(mu);

    void set(std::string_view state, std::string_view msg) EXCLUDES(mu);
    // The same, unless the token has fired: a stopped worker's tasks never
    // overwrite what stop (or the next worker) set. True when written.
    bool setIf(const Token& token, std::string_view state, std::string_view msg) EXCLUDES(mu);
    // A failed attempt: "error" with its text and explanation, counted, and
    // the next attempt due after wait. Unless the token has fired.
    bool failedIf(const Token& token, std::string_view msg, std::string_view why, std::chrono::milliseconds wait)
        EXCLUDES(mu);
    // The publish URL: publishTarget of url and key.
    std::string target() const EXCLUDES(mu);
    bool keyLost() const EXCLUDES(mu);
    // The log lines for a failed attempt with this text (the page's msg).
    std::vector<std::string> failureLogged(std::string_view msg) EXCLUDES(mu);
    // The log lines for going live; none unless after failures.
    std::vector<std::string> liveLogged() REQUIRES(mu);
    // Ends the back-off wait now, if the worker is in one. True when it was.
    bool retry() EXCLUDES(mu);
};

// msg with the destination's key masked as "***", cut at 160 bytes plus "…".
// A destination with no key may carry it in its address: then what follows
// the application there is masked the same way.
std::string cleanMsg(std::string msg, const Dest& dest);

// Where a key pasted into an address sits: what follows the application,
// the first part of the path ("KEY" of "rtmp://host/app/KEY", "a/KEY" of
// ".../app/a/KEY/", "k=1" of ".../app?k=1"). Trailing "/" do not count, as
// in target(). Empty when the address has nothing there.
std::string_view addressSecret(std::string_view url);
// The address as shown while the destination has no key: that part as "***".
std::string maskAddress(std::string_view url);
// An address sent back as shown (that part "***") gets the stored part
// again; any other comes back unchanged.
std::string restoreAddress(std::string sent, std::string_view stored);
// The address to publish to: url (scheme in lower case) without trailing
// "/", then "/" and key if any.
std::string publishTarget(std::string url, std::string_view key);
// A key left in the address ("rtmp://host/app/KEY" with key empty) moves to
// key, which is stored protected; the publish address stays the same. False
// when there is nothing to move: a key already, only the mask, or a part
// that "/" and a key could not give back (".../app?k=1").
bool moveKeyOutOfAddress(std::string& url, std::string& key);
// Every occurrence of secret in msg replaced by "***" (nothing for an empty secret).
std::string maskSecret(std::string msg, std::string_view secret);

}  // namespace castrel
