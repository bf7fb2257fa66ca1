// Text for whoever started the program: standard error, the console, the
// terminal. Text is UTF-8.
#pragma once

#include <string_view>

namespace castrel::platform {

void writeStderr(std::string_view data);
// Text for the user who started the program from a command line: to
// standard error, or when there is none (a Windows GUI program started from
// a console), to the console of the parent process when it has one.
void writeToUser(std::string_view data);
// A line for whoever started the program from a terminal. Windows: nothing,
// the GUI program has no console of its own.
void writeTerminal(std::string_view data);

}  // namespace castrel::platform
