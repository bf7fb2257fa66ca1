// The only door to the operating system. posix.cpp / windows.cpp implement it;
// everything above is portable. All text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castrel {
class Token;
}

namespace castrel::platform {

// ---- process environment ----------------------------------------------------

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

// Full path of the running executable, empty when unknown.
std::string executablePath();

// ---- paths and files ----------------------------------------------------------

char separator();
// Joins with the platform separator and cleans the result (no doubled
// separators, "." and ".." resolved lexically).
std::string joinPath(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);

bool exists(const std::string& path);        // anything at all under that path
bool isDirectory(const std::string& path);
// Creates the folder and its missing parents (mode 0700 where modes exist).
bool makeDirs(const std::string& path);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// How a file operation ended: true when it worked, else the system's own
// short text for the error ("No space left on device").
struct FileStatus {
    std::string error;
    explicit operator bool() const { return error.empty(); }
};
// Creates or truncates path (mode 0600), writes data, flushes it to the disk
// and closes it. Fails at the first step that fails.
FileStatus writeFileDurable(const std::string& path, std::string_view data);
// Replaces `to` by `from` in one step (rename(2) / MoveFileExW REPLACE_EXISTING).
// Linux then syncs the folder so that the new name survives a power cut.
FileStatus replaceFile(const std::string& from, const std::string& to);
// The size of a file in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> fileSize(const std::string& path);
// Removes a file (never a folder); false when nothing was removed.
bool removeFile(const std::string& path);
// Replaces path's content in one step, so that a reader never meets half a
// file: data goes to path + ".tmp" (written durably), which is then renamed
// over path. On failure path is as it was and the temporary is removed.
inline FileStatus replaceFileContents(const std::string& path, std::string_view data) {
    const std::string tmp = path + ".tmp";
    FileStatus status = writeFileDurable(tmp, data);
    if (status) status = replaceFile(tmp, path);
    if (!status) removeFile(tmp);
    return status;
}

// An append-only file for the log: created with mode 0600, never truncated.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // Writes the bytes in one piece.
    virtual void write(std::string_view data) = 0;
};
std::unique_ptr<AppendFile> openAppend(const std::string& path);
void writeStderr(std::string_view data);
// Text for the user who started the program from a command line: to
// standard error, or when there is none (a Windows GUI program started from
// a console), to the console of the parent process when it has one.
void writeToUser(std::string_view data);
// A line for whoever started the program from a terminal. Windows: nothing,
// the GUI program has no console of its own.
void writeTerminal(std::string_view data);

std::tm localTime(std::time_t t);

// ---- executable lookup ----------------------------------------------------------

// The lookup rules for executables: a name holding a separator (or ':' on
// Windows) is tested as it stands; a bare name is searched in PATH, and a
// match that only the current working directory (or a relative PATH entry)
// gives is not found. Windows adds PATHEXT and NoDefaultCurrentDirectoryInExePath
// and tries the working directory first, and takes only .exe and .com files
// (never a script that cmd.exe would run); Linux wants an executable regular
// file and reads an empty PATH entry as ".". "", "." and ".." are never found.
// Returns the path found, or empty.
std::string lookPath(const std::string& name);

// The file name of the program called `base` on this system: "ffmpeg.exe"
// on Windows, "ffmpeg" on Linux.
std::string executableFileName(const std::string& base);
// Whether this is the Windows build (what the ffmpeg beside it was built for too).
bool isWindows();
// The send buffer to ask a socket for (SO_SNDBUF) so that it holds about
// `bytes` of data unsent or unacknowledged.
std::int64_t sendBufferFor(std::int64_t bytes);

// ---- children and the desktop ---------------------------------------------------

// Ties every child started from now on to the life of this process
// (a kill-on-close job object on Windows; on Linux each child gets
// PR_SET_PDEATHSIG at launch, so this only records that it is wanted).
void killChildrenOnExit();

// Opens the URL in the default browser without waiting; failures ignored.
// Windows: "rundll32 url.dll,FileProtocolHandler URL"; Linux: xdg-open URL.
// Its standard streams are on the null device, it is bound to no token and
// leaves nothing to reap. With handOverMs > 0 it waits that long at most for
// the launcher to finish (Windows): a program about to exit would otherwise
// take the launcher down with it through the kill-on-close job.
void openBrowser(const std::string& url, int handOverMs = 0);

// One started child process. Every thread that uses it holds the shared_ptr;
// the descriptors are released only when the last holder lets go, so no
// thread can ever read or write a reused descriptor.
class Process {
public:
    // Destroying a Process that was never waited for kills the child and
    // reaps it.
    virtual ~Process() = default;
    // Reads from the child's stdout: bytes read, 0 at the end of the stream
    // (also after wait()), -1 on error. A read blocked here ends when the
    // child exits.
    virtual long readOut(void* buf, std::size_t n) = 0;
    // Writes all of data to the child's stdin. False when the child is gone
    // (a write blocked here fails when it exits; SIGPIPE is ignored), stdin
    // was closed, there is no stdin pipe, or wait() has returned.
    virtual bool writeIn(const void* data, std::size_t n) = 0;
    struct Piece {
        const void* data;
        std::size_t size;
    };
    // Writes all the pieces to the child's stdin, in order, with as few
    // system calls as the platform allows; fails as writeIn does.
    virtual bool writeInAll(std::span<const Piece> pieces) {
        for (const Piece& p : pieces)
            if (!writeIn(p.data, p.size)) return false;
        return true;
    }
    // Closes our end of the child's stdin, so it sees the end of its input.
    // Called by the one thread that writes.
    virtual void closeIn() = 0;
    // Waits until the child has exited and all of its stderr has reached the
    // sink; from then on our ends count as closed (writeIn fails, readOut
    // gives 0). Empty on exit code 0, else "exit status N" (or "exit status
    // 0x..." in lowercase hex for codes of 65536 and more). On Linux a child
    // ended by a signal gives "signal: " and the signal's name in lower case,
    // "signal: killed" after the token fired; on Windows that is "exit
    // status 1". Calling it again gives the same text.
    virtual std::string wait() = 0;
    virtual long pid() const = 0;
};

struct Launch {
    std::string path;                 // executable to run (no PATH search)
    std::vector<std::string> args;    // arguments after the program name
    bool stdinPipe = false;           // a pipe we write, else the null device
    // Receives the child's stderr, in pieces of any size, from a copier thread.
    std::function<void(std::string_view)> onStderr;
};

struct Started {
    std::shared_ptr<Process> proc;  // null when the start failed
    std::string err;                // "fork/exec <path>: <system message>"
};

// Starts the child hidden (no window), inheriting exactly its three standard
// streams, killed at once (exit code 1 / SIGKILL) when the token fires.
// A token that has already fired: fails and creates nothing (the message is
// the system's text for a cancelled operation).
// Linux: the child gets PR_SET_PDEATHSIG, which fires when the *thread* that
// started it ends, not only the process: start children from a thread that
// outlives them (the ingest and worker threads wait for theirs).
Started startProcess(const Launch& launch, const Token& token);

// ---- the interrupt ------------------------------------------------------------

// Calls onInterrupt (from a thread of the platform's) on SIGINT/SIGTERM or
// CTRL_C_EVENT/CTRL_BREAK_EVENT; interrupts that arrive together may be
// reported once. release() stops the notification and restores the default
// handling (an interrupt then ends the process); once it returns, the callback
// is not running and never runs again. release() may be called more than
// once, and from the callback itself (which must not destroy the watch);
// the destructor releases. Several watches may be active at once; each is
// called.
class InterruptWatch {
public:
    virtual ~InterruptWatch() = default;
    virtual void release() = 0;
};
// Null only when the notification cannot be set up at all (Linux: no pipe
// could be made, or eight watches are already active).
std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt);

// Calls onSessionEnd (from a thread of the platform's) when the user's
// session ends: log-off or shutdown (Windows: WM_QUERYENDSESSION is
// answered yes, and at WM_ENDSESSION the callback runs and the answer waits,
// up to a few seconds, for the process to end by itself, since the system
// may end it as soon as every program has answered). release() as for
// InterruptWatch. Null where there is nothing to watch (Linux, where the
// session's end is a SIGTERM, which watchInterrupt takes).
std::unique_ptr<InterruptWatch> watchSessionEnd(std::function<void()> onSessionEnd);

// ---- start at sign-in ------------------------------------------------------------

// The one entry the program keeps outside its folder. Windows: the value
// "Varoke Castrel" of HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// the quoted path of program. Linux: the XDG autostart file
// varoke-castrel.desktop in the "autostart" folder of configDir(), whose Exec
// is program. An entry that starts another program counts as off, and so
// does one disabled in Task Manager's Startup tab (Windows).
bool autostartEnabled(const std::string& program);
// Writes the entry for program, replacing one that starts another. False on failure.
bool enableAutostart(const std::string& program);
// Removes the entry when it starts program; any other is left alone. False on failure.
bool disableAutostart(const std::string& program);

// ---- secrets ------------------------------------------------------------------

// Per-user protection of data at rest (DPAPI / libsodium secretbox with a key
// kept in a 0600 file "Varoke Castrel/secret.key" under $XDG_DATA_HOME, else
// $HOME/.local/share). The result is binary. nullopt on failure; unprotect
// gives nullopt for data that was tampered with or sealed by another user or
// machine, never something other than what was sealed.
std::optional<std::string> protect(std::string_view clear);
std::optional<std::string> unprotect(std::string_view sealed);

// Cryptographic random bytes. Treated as unable to fail: should the
// operating system's source fail, the process stops at once.
void randomBytes(void* out, std::size_t n);

}  // namespace castrel::platform
