// A stand-in child for the process tests. Options run in order:
//   --stderr TEXT      TEXT and a line end on stderr
//   --stderr-raw TEXT  TEXT alone on stderr
//   --stderr-many N    lines "line 1" .. "line N" on stderr, each in two writes
//   --stdout TEXT      TEXT and a line end on stdout
//   --echo             copy stdin to stdout until the end of input
//   --count            read stdin to its end, then print the byte count
//   --flood            write to stdout until that fails
//   --progress         read stdin; print a progress block (bitrate, total_size,
//                      progress=continue) at the start (bitrate=N/A) and
//                      after every read, and a last one with progress=end at
//                      the end of input
//   --sleep MS         sleep
//   --pid              print the process id
//   --exit N           exit at once with code N (any 32-bit value on Windows)
//   --args             print every argument after the program name, each
//                      followed by a zero byte, and stop reading options
//   --args-win         the same as Windows' CommandLineToArgvW splits them
//                      (ffmpeg reads its arguments that way); elsewhere as --args
// Unknown options exit with 2.
// With FAKE_CHILD_RECORD set in its environment it instead writes its
// arguments, each followed by a zero byte, to that file (whole, by a rename)
// and exits: it then stands in for a program the system runs by name.
//
// For callers that build ffmpeg's own command line (the ingest supervisor):
//   FAKE_CHILD_OPTIONS  when set, its lines are the options instead of the
//                       command line (which --args still prints)
//   FAKE_CHILD_VERSION  the same for a command line of "-version" alone,
//                       which otherwise prints "ffmpeg version fake-child"
//                       (a version nobody can read) and ends, and ignores
//                       every other variable here
//   --stdout-file PATH  copy the file's bytes to stdout
//
// With FAKE_CHILD_STARTUP naming a file (Windows only), it first writes there
// how it was asked to show itself, whole, by a rename: "flags=0x..",
// "show=N" (STARTUPINFO's dwFlags and wShowWindow), "consoleWindow=0|1" and
// "inJob=0|1".
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string toUtf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

struct StartupInfo {
    int newMode;
};
extern "C" int __wgetmainargs(int*, wchar_t***, wchar_t***, int, StartupInfo*);

// The arguments exactly as the C runtime splits the command line, in UTF-8.
std::vector<std::string> runtimeArgs() {
    int argc = 0;
    wchar_t** argv = nullptr;
    wchar_t** env = nullptr;
    StartupInfo si{0};
    std::vector<std::string> out;
    if (__wgetmainargs(&argc, &argv, &env, 0, &si) < 0) return out;
    for (int i = 0; i < argc; ++i) out.push_back(toUtf8(argv[i]));
    return out;
}

std::vector<std::string> shellArgs() {
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    std::vector<std::string> out;
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    auto split =
        shell ? reinterpret_cast<Split>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW"))) : nullptr;
    int argc = 0;
    LPWSTR* argv = split ? split(GetCommandLineW(), &argc) : nullptr;
    for (int i = 0; argv && i < argc; ++i) out.push_back(toUtf8(argv[i]));
    if (argv) LocalFree(argv);
    return out;
}

long processId() { return long(GetCurrentProcessId()); }

void recordStartup(const char* path) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    char text[160];
    std::snprintf(text, sizeof text, "flags=0x%lx\nshow=%u\nconsoleWindow=%d\ninJob=%d\n",
                  static_cast<unsigned long>(si.dwFlags), static_cast<unsigned>(si.wShowWindow),
                  GetConsoleWindow() != nullptr ? 1 : 0, inJob ? 1 : 0);
    const std::string tmp = std::string(path) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    bool ok = std::fputs(text, f) >= 0;
    if (std::fclose(f) != 0 || !ok) return;
    std::remove(path);
    std::rename(tmp.c_str(), path);
}
#else
long processId() { return long(getpid()); }
#endif

bool put(std::FILE* f, const std::string& s) {
    return std::fwrite(s.data(), 1, s.size(), f) == s.size() && std::fflush(f) == 0;
}

void printArgs(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += args[i] + '\0';
    put(stdout, out);
}

// What is there now (at least one byte), 0 at the end of input.
std::size_t readSome(char* buf, std::size_t n) {
#ifdef _WIN32
    int got = _read(0, buf, unsigned(n));
#else
    long got;
    do got = long(::read(0, buf, n));
    while (got < 0 && errno == EINTR);
#endif
    return got > 0 ? std::size_t(got) : 0;
}

void progress() {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    char buf[65536];
    auto block = [&](const char* state) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char rate[64] = "N/A";
        if (total > 0 && secs > 0) std::snprintf(rate, sizeof rate, "%.1fkbits/s", double(total) * 8 / 1000 / secs);
        return put(stdout, std::string("bitrate=") + rate + "\ntotal_size=" + std::to_string(total) +
                               "\nprogress=" + state + "\n");
    };
    if (!block("continue")) return;  // before any input: bitrate=N/A, as ffmpeg starts
    for (;;) {
        std::size_t n = readSome(buf, sizeof buf);
        if (n == 0) break;
        total += n;
        if (!block("continue")) return;
    }
    block("end");
}

// The options from the variable, one per line, program name first.
bool optionsFromEnvironment(const char* variable, std::vector<std::string>& args) {
    const char* env = std::getenv(variable);
    if (!env || !*env) return false;
    std::vector<std::string> opts{args.empty() ? std::string() : args[0]};
    std::string text = env;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        opts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    args.swap(opts);
    return true;
}

bool copyFileToStdout(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    bool ok = true;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f))
        if (!(ok = put(stdout, std::string(buf, n)))) break;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> args = runtimeArgs();
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    std::vector<std::string> args(argv, argv + argc);
#endif
    // The program asks the ffmpeg it found for its version before anything
    // else; that call plays FAKE_CHILD_VERSION (unset: a version line), so
    // what is set up for the children that follow is left to them.
    const bool versionCall = args.size() == 2 && args[1] == "-version";
    if (versionCall && !optionsFromEnvironment("FAKE_CHILD_VERSION", args)) {
        put(stdout, "ffmpeg version fake-child\n");
        return 0;
    }
#ifdef _WIN32
    if (const char* startup = std::getenv("FAKE_CHILD_STARTUP"); startup && !versionCall) recordStartup(startup);
#endif
    if (const char* record = std::getenv("FAKE_CHILD_RECORD"); record && !versionCall) {
        std::string tmp = std::string(record) + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
            for (std::size_t i = 1; i < args.size(); ++i) put(f, args[i] + '\0');
            std::fclose(f);
            std::rename(tmp.c_str(), record);
        }
        return 0;
    }
    if (fake_relay::isRelayCall(args)) return fake_relay::play(args);
    std::vector<std::string> cmdline = args;
    if (!versionCall) optionsFromEnvironment("FAKE_CHILD_OPTIONS", args);
    auto value = [&](std::size_t& i) -> std::string {
        if (i + 1 >= args.size()) std::exit(2);
        return args[++i];
    };
    char buf[65536];
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--stderr") {
            put(stderr, value(i) + "\n");
        } else if (opt == "--stderr-raw") {
            put(stderr, value(i));
        } else if (opt == "--stderr-many") {
            long n = std::stol(value(i));
            for (long k = 1; k <= n; ++k) {
                put(stderr, "line ");
                put(stderr, std::to_string(k) + "\n");
            }
        } else if (opt == "--stdout") {
            put(stdout, value(i) + "\n");
        } else if (opt == "--echo") {
            while (std::size_t n = readSome(buf, sizeof buf))
                if (!put(stdout, std::string(buf, n))) break;
        } else if (opt == "--count") {
            std::uint64_t total = 0;
            while (std::size_t n = readSome(buf, sizeof buf)) total += n;
            put(stdout, std::to_string(total) + "\n");
        } else if (opt == "--flood") {
            std::string block(sizeof buf, 'x');
            while (put(stdout, block)) {
            }
        } else if (opt == "--progress") {
            progress();
        } else if (opt == "--sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value(i))));
        } else if (opt == "--pid") {
            put(stdout, std::to_string(processId()) + "\n");
        } else if (opt == "--exit") {
            std::fflush(nullptr);
            // Parsed wide: Windows exit codes are 32-bit and unsigned.
            return static_cast<int>(static_cast<std::uint32_t>(std::stoll(value(i))));
        } else if (opt == "--stdout-file") {
            if (!copyFileToStdout(value(i))) return 3;
        } else if (opt == "--args") {
            printArgs(cmdline);
            break;
        } else if (opt == "--args-win") {
#ifdef _WIN32
            printArgs(shellArgs());
#else
            printArgs(cmdline);
#endif
            break;
        } else {
            put(stderr, "fake_child: unknown option " + opt + "\n");
            return 2;
        }
    }
    return 0;
}
