// The process logger: "YYYY/MM/DD HH:MM:SS message\n", each line written whole.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace castrel {

// Sends log lines to the file from now on; false (and stderr kept) when it
// cannot be opened.
bool logToFile(const std::string& path);
void logLine(std::string_view msg);
// The prefix for a given time, for tests.
std::string logPrefix(std::time_t t);

}  // namespace castrel
