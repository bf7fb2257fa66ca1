// The child-process layer against the project's fake child, on Linux and on
// Windows (under wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/token.hpp"
#include "../support/scratch.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#endif

using castrel::test::TempDir;

using namespace castrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string nativePath(std::string p) {
#ifdef _WIN32
    // The build hands us a path of the Linux side; wine shows it as drive Z:.
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return p;
}

const std::string fake = nativePath(FAKE_CHILD);

#ifdef _WIN32
const std::string killedText = "exit status 1";
#else
const std::string killedText = "signal: killed";
#endif

std::string readAll(platform::Process& p) {
    std::string out;
    char buf[4096];
    for (;;) {
        long n = p.readOut(buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, std::size_t(n));
    }
}

// Reads stdout until `text` has arrived (or the stream ended).
std::string readUntil(platform::Process& p, const std::string& text) {
    std::string out;
    char c;
    while (out.find(text) == std::string::npos && p.readOut(&c, 1) == 1) out += c;
    return out;
}

std::vector<std::string> splitZeros(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Fires `victim` unless disarmed within `limit`: a child that should have
// ended by itself is killed, and the test then fails on its exit text
// instead of hanging.
class Watchdog {
public:
    Watchdog(Token victim, std::chrono::milliseconds limit)
        : thread_([this, victim, limit] {
              castrel::sleep(done_, limit);
              if (!done_.fired()) {
                  bit_ = true;
                  victim.cancel();
              }
          }) {}
    ~Watchdog() {
        done_.cancel();
        thread_.join();
    }
    bool bit() const { return bit_; }

private:
    Token done_;
    std::atomic<bool> bit_{false};
    std::thread thread_;
};

TEST(ChildExit, CodesGiveTheirTexts) {
    struct Case {
        std::string code, text;
    };
    std::vector<Case> cases = {{"0", ""}, {"3", "exit status 3"}, {"255", "exit status 255"}};
#ifdef _WIN32
    cases.push_back({"65535", "exit status 65535"});
    cases.push_back({"65536", "exit status 0x10000"});
    cases.push_back({"3221225477", "exit status 0xc0000005"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE("exit code " + c.code);
        Token token;
        auto run = launchChild(fake, {"--stderr", "bye", "--exit", c.code}, false, token);
        ASSERT_TRUE(run.proc) << run.err;
        EXPECT_EQ(run.proc->wait(), c.text);
        EXPECT_EQ(run.errTail->last(), "bye") << run.errTail->joined();
        EXPECT_EQ(run.proc->wait(), c.text) << "a second wait gives the same";
    }
}

TEST(ChildStart, FailureNamesThePathAndTheSystemMessage) {
    TempDir dir;
    fs::path notProgram = dir.path() / "not-a-program.exe";
    std::ofstream(notProgram) << "plain text\n";
    const std::string missing = nativePath("/nonexistent-castrel/prog.exe");
    Token token;
    for (const std::string& path : {missing, notProgram.string()}) {
        SCOPED_TRACE(path);
        auto run = launchChild(path, {}, true, token);
        EXPECT_FALSE(run.proc);
        const std::string prefix = "fork/exec " + path + ": ";
        ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
        std::string message = run.err.substr(prefix.size());
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << run.err;
    }
#ifndef _WIN32
    EXPECT_EQ(launchChild(missing, {}, true, token).err, "fork/exec " + missing + ": No such file or directory");
    EXPECT_EQ(launchChild(notProgram.string(), {}, true, token).err,
              "fork/exec " + notProgram.string() + ": Permission denied");
#endif
}

TEST(ChildStart, FiredTokenStartsNothing) {
    Token token;
    token.cancel();
    auto run = launchChild(fake, {"--sleep", "60000"}, true, token);
    EXPECT_FALSE(run.proc);
    const std::string prefix = "fork/exec " + fake + ": ";
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    EXPECT_GT(run.err.size(), prefix.size());
#ifndef _WIN32
    // Every earlier child has been reaped, so there is none at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

TEST(ChildStderr, AllOfItHasArrivedWhenWaitReturns) {
    const int lines = 10000;  // more than a pipe holds
    std::string expected;
    for (int k = 1; k <= lines; ++k) expected += "line " + std::to_string(k) + "\n";
    expected += "unfinished";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string got;  // written by the copier only; wait() joins it
        platform::Launch launch{fake,
                                {"--stderr-many", std::to_string(lines), "--stderr-raw", "unfinished"},
                                false,
                                [&got](std::string_view p) { got.append(p); }};
        Token token;
        auto started = platform::startProcess(launch, token);
        ASSERT_TRUE(started.proc) << started.err;
        EXPECT_EQ(started.proc->wait(), "");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(ChildStderr, TailHoldsTheLastLines) {
    Token token;
    auto run = launchChild(
        fake,
        {"--stderr-many", "3000", "--stderr", "  Connection refused  ", "--stderr-raw", "no line end", "--exit", "1"},
        false, token);
    ASSERT_TRUE(run.proc) << run.err;
    EXPECT_EQ(run.proc->wait(), "exit status 1");
    EXPECT_EQ(run.errTail->joined(), "line 2997 | line 2998 | line 2999 | line 3000 | Connection refused");
    EXPECT_EQ(run.errTail->last(), "Connection refused");
}

TEST(ChildStreams, BinaryStdinComesBackUnchanged) {
    std::string data(3 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = char(rng());
    data += std::string("\r\n\n\r\x1a\0 end", 10);  // line ends, ^Z and NUL stay bytes
    Token token;
    auto run = launchChild(fake, {"--echo"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    auto proc = run.proc;
    bool wrote = false;
    std::thread writer([&] {
        // Pieces of odd sizes, as the chunk writer sends them.
        std::size_t at = 0, step = 7520;
        wrote = true;
        while (at < data.size() && wrote) {
            std::size_t n = std::min(step, data.size() - at);
            wrote = proc->writeIn(data.data() + at, n);
            at += n;
            step = step * 3 % 65521 + 1;
        }
        proc->closeIn();
    });
    std::string back = readAll(*proc);
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(proc->wait(), "");
}

// One gathered write of many pieces: more than one system call takes, empty
// ones among them, and some larger than the pipe, so that writes stop inside
// a piece and go on from there.
TEST(ChildStreams, GatheredPiecesComeBackInOrder) {
    std::string data(4 << 20, '\0');
    std::mt19937 rng(11);
    for (auto& c : data) c = char(rng());
    std::vector<platform::Process::Piece> pieces;
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        const std::size_t want = i % 50 == 49 ? 300000 : i % 7 == 3 ? 0 : 188 * (1 + i % 5);
        const std::size_t n = std::min(want, data.size() - at);
        pieces.push_back({data.data() + at, n});
        at += n;
    }
    ASSERT_GT(pieces.size(), 200u);
    Token token;
    auto run = launchChild(fake, {"--echo"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    auto proc = run.proc;
    bool wrote = false;
    std::thread writer([&] {
        const std::size_t half = pieces.size() / 2;
        wrote = proc->writeInAll(std::span(pieces).first(half)) && proc->writeInAll(std::span(pieces).subspan(half));
        proc->closeIn();
    });
    std::string back = readAll(*proc);
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(proc->wait(), "");
}

TEST(ChildStreams, NullStdinEndsAtOnce) {
    Token token;
    auto run = launchChild(fake, {"--count", "--pid"}, false, token);
    ASSERT_TRUE(run.proc) << run.err;
    EXPECT_FALSE(run.proc->writeIn("x", 1)) << "no stdin pipe to write";
    EXPECT_EQ(readAll(*run.proc), "0\n" + std::to_string(run.proc->pid()) + "\n");
    EXPECT_EQ(run.proc->wait(), "");
}

TEST(ChildStreams, AfterWaitOurEndsAreClosed) {
    Token token;
    auto run = launchChild(fake, {"--stdout", "unread output"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    EXPECT_EQ(run.proc->wait(), "");
    char buf[64];
    EXPECT_EQ(run.proc->readOut(buf, sizeof buf), 0);
    EXPECT_FALSE(run.proc->writeIn("x", 1));
}

TEST(ChildStreams, WriteToAnExitedChildFailsCleanly) {
    // The child never reads: the write fills the pipe and fails once the
    // child has gone. Without SIGPIPE ignored this would end the test program.
    Token token;
    auto run = launchChild(fake, {"--exit", "0"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    std::string big(4 << 20, 'x');
    EXPECT_FALSE(run.proc->writeIn(big.data(), big.size()));
    EXPECT_FALSE(run.proc->writeIn("x", 1));
    EXPECT_EQ(run.proc->wait(), "");
    EXPECT_FALSE(run.proc->writeIn("x", 1));
}

TEST(ChildStreams, ProgressBlocksCountTheInput) {
    Token token;
    auto run = launchChild(fake, {"--progress"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    std::string piece(5000, 't');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.proc->writeIn(piece.data(), piece.size()));
    run.proc->closeIn();
    std::string out = readAll(*run.proc);
    EXPECT_EQ(run.proc->wait(), "");
    EXPECT_EQ(out.rfind("bitrate=N/A\ntotal_size=0\nprogress=continue\n", 0), 0u) << out;
    const std::string last = "\ntotal_size=15000\nprogress=end\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

TEST(ChildToken, KillsAChildBlockedReadingStdin) {
    Token token;
    auto run = launchChild(fake, {"--stdout", "ready", "--count"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    auto proc = run.proc;
    ASSERT_EQ(readUntil(*proc, "ready\n"), "ready\n");
    std::string rest = "not ended";
    std::thread reader([&] { rest = readAll(*proc); });  // blocks until the child is gone
    token.cancel();
    reader.join();
    EXPECT_EQ(rest, "") << "a killed --count prints nothing";
    EXPECT_EQ(proc->wait(), killedText);
}

TEST(ChildToken, KillsAChildBlockedWritingStdout) {
    Token token;
    auto run = launchChild(fake, {"--flood"}, false, token);
    ASSERT_TRUE(run.proc) << run.err;
    char buf[1024];
    ASSERT_GT(run.proc->readOut(buf, sizeof buf), 0);
    // Not reading any more: the pipe fills and the child blocks in its write.
    token.cancel();
    EXPECT_EQ(run.proc->wait(), killedText);
}

TEST(ChildToken, ReleasesAWriterBlockedOnStdin) {
    Token token;
    auto run = launchChild(fake, {"--stdout", "ready", "--sleep", "60000"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    auto proc = run.proc;
    ASSERT_EQ(readUntil(*proc, "ready\n"), "ready\n");
    bool wrote = true;
    std::thread writer([&] {
        std::string big(8 << 20, 'x');  // more than any pipe buffer
        wrote = proc->writeIn(big.data(), big.size());
    });
    token.cancel();
    writer.join();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(proc->wait(), killedText);
}

TEST(ChildToken, FiringAfterTheExitIsHarmless) {
    Token token;
    auto run = launchChild(fake, {"--exit", "4"}, false, token);
    ASSERT_TRUE(run.proc) << run.err;
    EXPECT_EQ(run.proc->wait(), "exit status 4");
    token.cancel();
    EXPECT_EQ(run.proc->wait(), "exit status 4");
}

const std::vector<std::string> awkwardArgs = {
    "",
    "plain",
    "with space",
    "  leading and trailing  ",
    "tab\there",
    "new\nline",
    "quote\"inside",
    "\"",
    "\"\"",
    "\"quoted\"",
    "back\\slash",
    "C:\\Program Files\\",
    "trailing\\",
    "trailing two\\\\",
    "\\\"",
    "a\\\\\"b",
    "\\\\server\\share\\",
    "ends with space and backslash \\",
    "tiếng Việt: Kênh chính",
    "emoji 😀 beyond the BMP",
    "*",
    "%PATH%",
    "--exit",
    "-i",
    "rtmp://127.0.0.1:1935/live/key?a=1&b=2|x^y",
};

TEST(ChildArgs, ArriveUnchanged) {
    TempDir dir;
    // The program itself in a folder and under a name with spaces.
    fs::path spaced = dir.path() / "dir with space";
    fs::create_directories(spaced);
    fs::path copy = spaced / ("fake child" + fs::path(fake).extension().string());
    fs::copy_file(fake, copy);
    for (const std::string& program : {fake, copy.string()}) {
        for (const char* mode : {"--args", "--args-win"}) {
            SCOPED_TRACE(program + " " + mode);
            std::vector<std::string> args = {mode};
            args.insert(args.end(), awkwardArgs.begin(), awkwardArgs.end());
            Token token;
            auto run = launchChild(program, args, false, token);
            ASSERT_TRUE(run.proc) << run.err;
            std::vector<std::string> got = splitZeros(readAll(*run.proc));
            EXPECT_EQ(run.proc->wait(), "");
            EXPECT_EQ(got, args);
        }
    }
}

TEST(ChildInherit, SimultaneousChildrenSeeTheEndOfTheirOwnInput) {
    // Each child waits for the end of its stdin. Had another child, started at
    // the same moment, inherited our write end, closing ours would not end
    // the input and the child would block until the watchdog kills it.
    const int n = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Token token;
        Watchdog watchdog(token, 20s);
        std::barrier startLine(n), allStarted(n);
        std::mutex turnMu;
        std::condition_variable turnCv;
        int turn = 0;
        std::vector<std::string> outputs(n), results(n), errs(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                startLine.arrive_and_wait();
                auto run = launchChild(fake, {"--count"}, true, token);
                allStarted.arrive_and_wait();
                {
                    std::unique_lock lock(turnMu);
                    turnCv.wait(lock, [&] { return turn == i; });
                }
                if (!run.proc) {
                    errs[i] = run.err;
                } else {
                    // Children after this one are still running, stdin open.
                    std::string payload(std::size_t(i + 1) * 1000, 'p');
                    run.proc->writeIn(payload.data(), payload.size());
                    run.proc->closeIn();
                    outputs[i] = readAll(*run.proc);
                    results[i] = run.proc->wait();
                }
                {
                    std::lock_guard lock(turnMu);
                    turn = i + 1;
                }
                turnCv.notify_all();
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_FALSE(watchdog.bit());
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(errs[i], "");
            EXPECT_EQ(outputs[i], std::to_string((i + 1) * 1000) + "\n");
            EXPECT_EQ(results[i], "");
        }
        if (HasFailure()) break;
    }
}

// Sets an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~EnvOverride() { old_ ? set(*old_) : unset(); }

private:
#ifdef _WIN32
    void set(const std::string& v) { _putenv_s(name_.c_str(), v.c_str()); }
    void unset() { _putenv_s(name_.c_str(), ""); }
#else
    void set(const std::string& v) { ::setenv(name_.c_str(), v.c_str(), 1); }
    void unset() { ::unsetenv(name_.c_str()); }
#endif
    std::string name_;
    std::optional<std::string> old_;
};

TEST(Browser, OpenerFoundOnPathGetsTheUrl) {
    TempDir dir;
#ifdef _WIN32
    const std::vector<std::string> expected = {"url.dll,FileProtocolHandler", "http://127.0.0.1:5310"};
    fs::path opener = dir.path() / "rundll32.exe";
    const char listSep = ';';
#else
    const std::vector<std::string> expected = {"http://127.0.0.1:5310"};
    fs::path opener = dir.path() / "xdg-open";
    const char listSep = ':';
#endif
    fs::copy_file(fake, opener);
    fs::path record = dir.path() / "record";
    const char* oldPath = std::getenv("PATH");
    EnvOverride path("PATH", dir.path().string() + listSep + (oldPath ? oldPath : ""));
    EnvOverride recordTo("FAKE_CHILD_RECORD", record.string());

    platform::openBrowser("http://127.0.0.1:5310");

    // Not waited for by openBrowser: poll for the record with a deadline.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(record));
    std::ifstream in(record, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(splitZeros(got), expected);
#ifndef _WIN32
    // The launcher left no child of ours behind, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

#ifdef _WIN32
// A browser started through the opener must outlive the program, so the
// opener leaves the kill-on-close job that every other child stays in.
TEST(Browser, OpenerLeavesTheJobThatOtherChildrenStayIn) {
    platform::killChildrenOnExit();
    TempDir dir;
    fs::path opener = dir.path() / "rundll32.exe";
    fs::copy_file(fake, opener);
    const char* oldPath = std::getenv("PATH");
    EnvOverride path("PATH", dir.path().string() + ";" + (oldPath ? oldPath : ""));
    auto inJobOf = [&](const std::function<void()>& start, const std::string& name) -> std::string {
        fs::path record = dir.path() / name;
        EnvOverride startup("FAKE_CHILD_STARTUP", record.string());
        start();
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("inJob=", 0) == 0) return line;
        return "no record";
    };
    Token token;
    EXPECT_EQ(inJobOf([] { platform::openBrowser("http://127.0.0.1:5310"); }, "opener"), "inJob=0");
    std::shared_ptr<platform::Process> child;
    EXPECT_EQ(inJobOf([&] { child = launchChild(fake, {"--exit", "0"}, false, token).proc; }, "child"), "inJob=1");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), "");
}
#endif

#ifndef _WIN32
bool processGone(long pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

TEST(ChildLife, DiesWithTheThreadThatStartedIt) {
    // The kernel's parent-death signal follows the starting thread, so
    // callers start children from a thread that outlives them.
    Token token;
    std::shared_ptr<platform::Process> proc;
    std::thread starter([&] {
        auto run = launchChild(fake, {"--sleep", "20000"}, false, token);
        proc = run.proc;
    });
    starter.join();
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait(), killedText);
}

TEST(ChildInherit, OnlyTheThreeStreamsEvenWithoutCloseOnExec) {
    // A socket made without close-on-exec, as a library might leave one.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    Token token;
    auto run = launchChild(fake, {"--stdout", "ready", "--count"}, true, token);
    ASSERT_TRUE(run.proc) << run.err;
    ASSERT_EQ(readUntil(*run.proc, "ready\n"), "ready\n");
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(run.proc->pid()) + "/fd"))
        fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    run.proc->closeIn();
    EXPECT_EQ(readAll(*run.proc), "0\n");
    EXPECT_EQ(run.proc->wait(), "");
    ::close(sock);
}

TEST(ChildLife, DroppedWithoutWaitIsKilledAndReaped) {
    Token token;
    auto run = launchChild(fake, {"--pid", "--sleep", "60000"}, false, token);
    ASSERT_TRUE(run.proc) << run.err;
    long pid = run.proc->pid();
    EXPECT_EQ(readUntil(*run.proc, "\n"), std::to_string(pid) + "\n");
    run.proc.reset();
    EXPECT_TRUE(processGone(pid)) << "neither running nor a zombie";
}
#endif

}  // namespace
