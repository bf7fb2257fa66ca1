// Child processes: started hidden with exactly their three standard
// streams, bound to a token and to the life of the program; and the
// browser. Text is UTF-8.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castrel {
class Token;
}

namespace castrel::platform {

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
    std::string path;               // executable to run (no PATH search)
    std::vector<std::string> args;  // arguments after the program name
    bool stdinPipe = false;         // a pipe we write, else the null device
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

}  // namespace castrel::platform
