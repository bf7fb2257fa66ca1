#include "support/log.hpp"

#include <cstdio>
#include <ctime>

#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "support/text.hpp"
#include "support/texts.hpp"

namespace castrel {

Logger::Logger() = default;
Logger::~Logger() = default;

bool Logger::toFile(const std::string& path) {
    auto f = platform::openAppend(path);
    if (!f) return false;
    LockGuard lock(mu_);
    file_ = std::move(f);
    path_ = path;
    return true;
}

bool Logger::rotate(std::uint64_t maxBytes) {
    LockGuard lock(mu_);
    if (!file_) return false;
    auto size = platform::fileSize(path_);
    if (!size || *size <= maxBytes) return false;
    // Closed first: not every system renames a file that is open.
    file_.reset();
    const bool moved = static_cast<bool>(platform::replaceFile(path_, path_ + ".1"));
    file_ = platform::openAppend(path_);
    return moved;
}

void Logger::line(std::string_view msg) {
    // The clock is read under the lock so that lines stay in time order.
    LockGuard lock(mu_);
    std::string text = logPrefix(std::time(nullptr));
    text += msg;
    if (text.back() != '\n') text += '\n';
    if (file_)
        file_->write(text);
    else
        platform::writeStderr(text);
}

std::string logPrefix(std::time_t t) {
    const std::tm tm = platform::localTime(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

namespace {
Logger& processLogger() {
    static Logger logger;
    return logger;
}
}  // namespace

bool logToFile(const std::string& path) { return processLogger().toFile(path); }
void logLine(std::string_view msg) { processLogger().line(msg); }
bool rotateLog(std::uint64_t maxBytes) { return processLogger().rotate(maxBytes); }

void logLines(std::string_view text) {
    LineSplitter lines(LineSplitter::unbounded);
    lines.feed(text, logLine);
    lines.finish(logLine);
}

void LogStreak::flushRepeats(std::vector<std::string>& out) {
    if (inStreak_ && repeats_ > 0) out.push_back(texts::repeated(last_, repeats_));
    repeats_ = 0;
}

std::vector<std::string> LogStreak::failed(std::string text) {
    std::vector<std::string> out;
    if (inStreak_ && text == last_) {
        ++repeats_;
        return out;
    }
    flushRepeats(out);
    out.push_back(text);
    last_ = std::move(text);
    inStreak_ = true;
    return out;
}

std::vector<std::string> LogStreak::recovered(std::string_view line) {
    std::vector<std::string> out;
    if (!inStreak_) return out;
    flushRepeats(out);
    out.emplace_back(line);
    inStreak_ = false;
    return out;
}

std::vector<std::string> LogStreak::ended() {
    std::vector<std::string> out;
    flushRepeats(out);
    inStreak_ = false;
    return out;
}

}  // namespace castrel
