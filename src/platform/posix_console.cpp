// Linux: standard error and the terminal.
#include "platform/console.hpp"

#include "platform/posix_fd.hpp"

namespace castrel::platform {

void writeStderr(std::string_view data) { writeAll(2, data.data(), data.size()); }
void writeToUser(std::string_view data) { writeStderr(data); }
void writeTerminal(std::string_view data) { writeAll(1, data.data(), data.size()); }

}  // namespace castrel::platform
