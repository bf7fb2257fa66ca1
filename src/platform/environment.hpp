// What the process was given and the system it runs on: its heap, its
// arguments and environment variables, the user's folders, its own path,
// local time. Text is UTF-8.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace castrel::platform {

// One heap for all threads, asked for before the first thread starts. glibc
// gives each thread that allocates a heap of its own, and with a thread per
// destination's pipe most of what those heaps hold is slack. Windows' process
// heap is one already.
void useOneHeap();

// The command-line arguments in UTF-8, the program's name first.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable; nullopt when it does not exist.
std::optional<std::string> getEnv(const std::string& name);

// The user configuration folder (Windows: %AppData%; Linux: $XDG_CONFIG_HOME
// when it is absolute, else $HOME/.config). Empty when there is none.
std::string configDir();

// The folder for temporary files (Windows: GetTempPath; Linux: $TMPDIR when
// it is absolute, else /tmp), without a trailing separator.
std::string tempDir();

// Full path of the running executable, empty when unknown.
std::string executablePath();

std::tm localTime(std::time_t t);

// Whether a start that names no -open opens the page: on Windows, where
// the program has no window, a double-click must show something; the
// sign-in entry says -open=false. Linux: the terminal line is enough.
bool startOpensPage();

// Whether this is the Windows build (what the ffmpeg beside it was built for too).
bool isWindows();
// The send buffer to ask a socket for (SO_SNDBUF) so that it holds about
// `bytes` of data unsent or unacknowledged.
std::int64_t sendBufferFor(std::int64_t bytes);

}  // namespace castrel::platform
