// The process logger: "YYYY/MM/DD HH:MM:SS message\n", each line written whole.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
    // Prefix, message and a newline if it has none, written in one piece.
    void line(std::string_view msg);

private:
    std::mutex mu_;
    std::unique_ptr<platform::AppendFile> file_;
};

// Sends log lines to the file from now on; false (and stderr kept) when it
// cannot be opened.
bool logToFile(const std::string& path);
void logLine(std::string_view msg);
// The prefix for a given time, for tests.
std::string logPrefix(std::time_t t);

}  // namespace castrel
