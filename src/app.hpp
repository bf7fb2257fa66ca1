// App: the one shared object of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ingest/ingest_port.hpp"
#include "media/hub.hpp"
#include "relay/dest.hpp"
#include "relay/ffmpeg_version.hpp"
#include "store/config.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/thread_safety.hpp"
#include "support/token.hpp"

namespace castrel {

using namespace std::chrono_literals;

namespace texts {
inline constexpr std::string_view saveFailed = "Không lưu được cấu hình: ";
inline constexpr std::string_view keyUnprotected = "Không bảo vệ được khoá luồng";
inline constexpr std::string_view oldFileNotMoved = "File cấu hình cũ không đọc được và chưa cất riêng được";
inline constexpr std::string_view unknownReason = "Lỗi không rõ";
}  // namespace texts

// Waits and periods of the supervisors, shortened by tests.
struct Timings {
    // ingest supervisor
    std::chrono::milliseconds ingestNoFFmpeg = 2s;
    std::chrono::milliseconds ingestStartFailed = 2s;
    std::chrono::milliseconds ingestEnded = 700ms;
    // destination worker
    std::chrono::milliseconds noFFmpeg = 2s;
    std::chrono::milliseconds noInput = 500ms;
    std::chrono::milliseconds backoffFirst = 3s;
    std::chrono::milliseconds backoffDoubleBelow = 30s;
    std::chrono::milliseconds longAttempt = 20s;
    std::chrono::milliseconds keyLostRecheck = 2s;
    // relay attempt
    std::chrono::milliseconds tick = 1s;
    int missedTicks = 3;
    // No new bytes reported for this long while the input is live: stalled.
    std::chrono::milliseconds stallLimit = 20s;
    // The chunk writer wakes at most once per window, and writes what came in
    // it: a window of a 6 Mbit/s stream still fits a pipe's 64 KiB.
    std::chrono::milliseconds writeWindow = 80ms;
};

// Result of one relay attempt: input gone, or a failure with its text.
struct AttemptResult {
    bool inputGone = false;
    std::string err;
    std::string why;  // err explained for the page; empty when not known
};

// What a save writes, taken under App::mu: the file's bytes (nullopt when a
// key could not be protected) and its place in the order of saves.
struct SaveSnapshot {
    std::uint64_t seq = 0;
    std::optional<std::string> text;
};

struct App {
    // Guards cfg.Dests and the persisted Dest fields (the analysis reaches
    // neither: the methods that need them say REQUIRES), and saveSeq. First
    // in the lock order; never held while saveMu is taken.
    Mutex mu ACQUIRED_BEFORE(Dest::mu, saveErrorMu);
    Config cfg;
    std::string path;

    // ---- saving: the snapshot under mu, the disk outside it ----
    // Takes mu's place in the order of saves and encodes the file.
    SaveSnapshot snapshotForSave() REQUIRES(mu);
    // Puts a snapshot on the disk. Caller holds no App mutex: the state and the
    // page never wait for a disk. Snapshots are written in their order; one
    // older than a snapshot already written is dropped, as the newer one holds
    // what it had.
    void writeSave(const SaveSnapshot& snapshot) EXCLUDES(mu, saveMu);
    // Both at once, for start-up before any other task exists.
    void save() EXCLUDES(mu, saveMu);
    // Why the last save did not reach the file (the system's text, or that a
    // key could not be protected); empty once a save has. The page shows it.
    std::string saveError() EXCLUDES(saveErrorMu);

    std::uint64_t saveSeq GUARDED_BY(mu) = 0;
    Mutex saveMu ACQUIRED_BEFORE(saveErrorMu);  // serialises writes; never taken with mu held
    // The file at path could not be read: it is moved aside before the first
    // save and never saved over. While it cannot be moved, changes stay in
    // memory only.
    bool fileUnreadable GUARDED_BY(saveMu) = false;
    std::uint64_t savedSeq GUARDED_BY(saveMu) = 0;
    std::function<std::string(const std::string&)> moveFileAside = [](const std::string& p) { return moveAside(p); };
    // The first failure of a streak is logged, the others are not.
    std::function<void(const std::string&)> logSaveFailure = [](const std::string& line) { logLine(line); };
    // Guards saveErrorText alone. Taken under mu (the state reads it) and
    // under saveMu; the log's lock is taken inside it (a failure's first line).
    Mutex saveErrorMu;
    std::string saveErrorText GUARDED_BY(saveErrorMu);
    // One change of the start-at-sign-in entry at a time; guards the
    // system's entry, not a member. A leaf.
    Mutex autostartMu;
    std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    IngestPort ingestPort;  // another program holds cfg.InPort
    std::string ff;
    FFmpegVersion ffVersion;  // of ff, read once at start-up
    FFmpegTls ffTls;          // the same
    // ff started but could not run (its loader failed, a DLL missing):
    // nothing is started with it. Set at start-up; empty when it runs.
    std::string ffFailure;
    // Where the log lines of destinations' and the ingest's failures go.
    std::function<void(std::string_view)> log = [](std::string_view line) { logLine(line); };
    Token ctx;
    Timings timing;
    // Every thread the program starts. Declared last: joined before the rest goes.
    TaskGroup tasks;

    ~App() {
        ctx.cancel();
        tasks.joinAll();
    }

    // Why no child can be started with ff (none, too old, cannot run), as a
    // destination shows it; empty when ff can be used.
    std::string ffmpegRefusal() const;
    void logAll(const std::vector<std::string>& lines) const {
        for (const auto& l : lines) log(l);
    }

    void writeFile(const SaveSnapshot& snapshot) REQUIRES(saveMu);
    void saveFailed(std::string reason, const std::string& logText) REQUIRES(saveMu);

    // ingest supervisor; returns once ctx has fired
    void listen();

    // destinations
    void start(const std::shared_ptr<Dest>& d);
    void stop(const std::shared_ptr<Dest>& d);
    void run(Token token, std::shared_ptr<Dest> d);
    // Why d cannot be tried at all with this ffmpeg (none, too old, cannot
    // run, or for rtmps:// no certificate check); empty when it can.
    std::string relayRefusal(const Dest& d) const;
    AttemptResult once(const Token& token, const std::shared_ptr<Dest>& d);

    // control API helpers
    std::shared_ptr<Dest> find(std::string_view id) REQUIRES(mu);
    void setOn(const std::shared_ptr<Dest>& d, bool on) REQUIRES(mu);
};

// The 20 arguments of the ingest child and the 27 of a relay child, 29 when
// the audio is AAC in ADTS form (audioType: the PMT's stream type, -1 unknown),
// and 2 more for an rtmps:// target (target() gives the scheme in lower case).
std::vector<std::string> ingestArgs(std::int64_t port, const std::string& key);
std::vector<std::string> relayArgs(const std::string& target, int audioType);

}  // namespace castrel
