#include "log.hpp"

#include <cstdio>
#include <ctime>

#include "platform/platform.hpp"

namespace castrel {

Logger::Logger() = default;
Logger::~Logger() = default;

bool Logger::toFile(const std::string& path) {
    auto f = platform::openAppend(path);
    if (!f) return false;
    std::lock_guard lock(mu_);
    file_ = std::move(f);
    return true;
}

void Logger::line(std::string_view msg) {
    // The clock is read under the lock so that lines stay in time order.
    std::lock_guard lock(mu_);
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
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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

}  // namespace castrel
