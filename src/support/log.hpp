// The process logger: "YYYY/MM/DD HH:MM:SS message\n", each line written whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/thread_safety.hpp"

namespace castrel {

namespace platform {
class AppendFile;
}

// One log: stderr until a file is set. The process has one (the functions
// below); tests make their own.
class Logger {
public:
    Logger();
    ~Logger();
    bool toFile(const std::string& path);
    // A log file over maxBytes is renamed to its name + ".1" (replacing an
    // older one) and started afresh; true when that happened.
    bool rotate(std::uint64_t maxBytes);
    // Prefix, message and a newline if it has none, written in one piece.
    void line(std::string_view msg);

private:
    // Last in every lock order: any thread logs while holding its own locks.
    // On Windows the append file's own lock is taken inside it.
    Mutex mu_;
    std::unique_ptr<platform::AppendFile> file_ GUARDED_BY(mu_);
    std::string path_ GUARDED_BY(mu_);
};

// Sends log lines to the file from now on; false (and stderr kept) when it
// cannot be opened.
bool logToFile(const std::string& path);
void logLine(std::string_view msg);
// Each line of text as a log line of its own.
void logLines(std::string_view text);
// Rotates the process log (see Logger::rotate).
bool rotateLog(std::uint64_t maxBytes);
inline constexpr std::uint64_t logRotateBytes = 1024 * 1024;

// One source of failures that may repeat (a destination, the ingest): the
// first failure of a streak is logged, the same text again only counted;
// the count is logged as "<text> (lặp lại N lần)" when the streak ends: at
// another text, at a recovery, or at the end. Each call returns the lines
// to log, in order. Not locked: its owner's lock guards it.
class LogStreak {
public:
    std::vector<std::string> failed(std::string text);
    // Ends a streak with line; nothing at all outside a streak.
    std::vector<std::string> recovered(std::string_view line);
    // Ends a streak with its count alone.
    std::vector<std::string> ended();
    bool inStreak() const { return inStreak_; }

private:
    void flushRepeats(std::vector<std::string>& out);
    bool inStreak_ = false;
    std::string last_;
    std::int64_t repeats_ = 0;
};
// Where a subsystem's log lines go: the process log, or a test's list.
using LogSink = std::function<void(std::string_view)>;
inline void logAll(const LogSink& sink, const std::vector<std::string>& lines) {
    for (const auto& l : lines) sink(l);
}

// The prefix for a given time, for tests.
std::string logPrefix(std::time_t t);

}  // namespace castrel
