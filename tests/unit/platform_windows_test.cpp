/*
 * Runs the platform layer against the real Windows API and checks what the system itself then
 * reports: job limits, UTF-8 text and file names, saving over a locked file, console events, and
 * the account behind a loopback connection. Two helpers own system handles: HeldConfig keeps a
 * file locked until told to let go, and LoopbackPair makes both ends of a TCP connection in this
 * process. Several tests change process-wide state such as the job and the environment, and a
 * process cannot leave its job, so that change lasts for the rest of the run.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
// After <windows.h>:
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/windows_peer_account.hpp"
#include "store/config.hpp"

namespace castrel::platform::detail {
// Declared here so the tests can call the console handler directly, on their own thread and with
// no console needed.
BOOL WINAPI onConsoleEvent(DWORD event);
}

using namespace castrel;

namespace {
// ntdll.dll is loaded in every Windows process, so a module handle is enough and nothing has to be
// loaded or freed.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
}  // namespace

TEST(WindowsJob, KillChildrenOnExitPutsTheProcessInAKillOnCloseJob) {
    platform::killChildrenOnExit();
    BOOL inJob = FALSE;
    // A null job handle asks about any job, so this alone would also hold for a job set up by
    // whatever started the tests; the limits below tell them apart.
    ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob));
    EXPECT_TRUE(inJob);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    DWORD len = 0;
    ASSERT_TRUE(QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, &len))
        << GetLastError();
    if (info.BasicLimitInformation.LimitFlags == 0 && underWine()) {
        GTEST_SKIP() << "wine answers job limit queries with zeros";
    }
    // The size of the whole extended structure on 64-bit Windows: 64 bytes of basic limits, 48 of
    // I/O counters and four 8-byte memory fields.
    EXPECT_EQ(len, 144u);
    // Compared for equality and not as a mask, so one flag too many fails as well.
    EXPECT_EQ(info.BasicLimitInformation.LimitFlags,
              static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                 JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION));
    EXPECT_EQ(info.ProcessMemoryLimit, 0u);
    EXPECT_EQ(info.JobMemoryLimit, 0u);
}

TEST(WindowsText, EnvironmentIsReadAsUtf8) {
    const wchar_t* name = L"CASTREL_WIDE_TEST";
    // The key lies outside the 16-bit range: two UTF-16 units here, four bytes in the UTF-8
    // expected below.
    ASSERT_TRUE(SetEnvironmentVariableW(name, L"K\u00eanh \U0001F511 \u0111\u01b0\u1eddng"));
    EXPECT_EQ(platform::getEnv("CASTREL_WIDE_TEST"), "Kênh 🔑 đường");
    // GetEnvironmentVariableW returns 0 both for an empty value and for a missing one; only the
    // last error tells them apart.
    ASSERT_TRUE(SetEnvironmentVariableW(name, L""));
    EXPECT_EQ(platform::getEnv("CASTREL_WIDE_TEST"), "") << "empty is not missing";
    // Longer than any first guess of a buffer size.
    std::wstring longValue(5000, L'\u1ea1');
    ASSERT_TRUE(SetEnvironmentVariableW(name, longValue.c_str()));
    auto got = platform::getEnv("CASTREL_WIDE_TEST");
    ASSERT_TRUE(got);
    // U+1EA1 takes three bytes in UTF-8, so 5000 characters become 15000 bytes.
    EXPECT_EQ(got->size(), 15000u);
    // A null value deletes the variable, where the empty string above kept it.
    SetEnvironmentVariableW(name, nullptr);
    EXPECT_EQ(platform::getEnv("CASTREL_WIDE_TEST"), std::nullopt);
}

TEST(WindowsText, ArgumentsComeFromTheWideCommandLine) {
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    ASSERT_NE(wargv, nullptr);
    LocalFree(wargv);
    // A made-up argv: if its text turned up in the result, the arguments would have come from the
    // narrow array and not from the command line.
    char a0[] = "ansi name";
    char* argv[] = {a0, nullptr};
    auto args = platform::arguments(1, argv);
    EXPECT_EQ(static_cast<int>(args.size()), n);
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0], "ansi name");
    EXPECT_NE(args[0].find("unit_tests"), std::string::npos) << args[0];
}

TEST(WindowsText, FileNamesAreWide) {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
    const std::wstring wdir = std::wstring(tmp) + L"castrel-t\u1ec7p";
    const std::wstring wfile = wdir + L"\\c\u1ea5u h\u00ecnh.json";
    // A folder left by an interrupted run would let the checks below pass on old files.
    std::filesystem::remove_all(wdir);
    const std::string dir = platform::joinPath(platform::getEnv("TEMP").value_or(""), "castrel-tệp");
    // One path comes from GetTempPathW, the other from TEMP. They must name the same folder, or
    // the wide check further down would look in the wrong place.
    ASSERT_EQ(std::filesystem::path(wdir), std::filesystem::path(std::u8string(dir.begin(), dir.end())));
    ASSERT_TRUE(platform::makeDirs(dir));
    const std::string file = platform::joinPath(dir, "cấu hình.json");
    ASSERT_TRUE(platform::writeFileDurable(file, "{}"));
    // Asked through the wide API: had the UTF-8 bytes been taken for the ANSI code page, the file
    // would exist under another name.
    EXPECT_NE(GetFileAttributesW(wfile.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::readFile(file), "{}");
    std::filesystem::remove_all(wdir);
}

// config.json ("old") in a folder of its own, held open by another program
// that shares nothing, until letGo.
class HeldConfig {
public:
    // The file is written before it is opened with share mode 0, since that handle would block the
    // write. Nothing is asserted here, so each test checks held first.
    explicit HeldConfig(const char* folder) {
        const std::string dir = platform::joinPath(platform::getEnv("TEMP").value_or(""), folder);
        wdir = std::filesystem::path(std::u8string(dir.begin(), dir.end()));
        std::filesystem::remove_all(wdir);
        platform::makeDirs(dir);
        file = platform::joinPath(dir, "config.json");
        platform::writeFileDurable(file, "old");
        held = CreateFileW((wdir / L"config.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // The handle goes first: a file open without delete sharing cannot be removed.
    ~HeldConfig() {
        letGo();
        std::filesystem::remove_all(wdir);
    }
    // May be called twice, as when a test lets go and the destructor follows: the reset keeps the
    // handle from being closed again.
    void letGo() {
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
    }
    bool tmpLeft() const { return std::filesystem::exists(wdir / L"config.json.tmp"); }

    std::filesystem::path wdir;
    std::string file;
    HANDLE held = INVALID_HANDLE_VALUE;
};

// Another program holding config.json open without sharing it: the rename
// fails, the system's reason comes back, the temporary goes, the file stays.
TEST(WindowsFiles, SaveOverAFileHeldOpenFailsWithTheReasonAndLeavesNoTemporary) {
    HeldConfig cfgFile("castrel-held");
    ASSERT_NE(cfgFile.held, INVALID_HANDLE_VALUE) << GetLastError();

    Config cfg;
    completeConfig(cfg, 0, 0);
    std::string reason;
    EXPECT_EQ(saveConfig(cfgFile.file, cfg, &reason), SaveResult::notWritten);
    EXPECT_FALSE(reason.empty());
    // System messages usually end in a full stop and a line break; the reason must come without
    // them, so that it fits inside a sentence.
    EXPECT_EQ(reason.find('\r'), std::string::npos);
    EXPECT_FALSE(reason.ends_with(".")) << reason;
    EXPECT_FALSE(cfgFile.tmpLeft());
    // Needed before the read below, because share mode 0 keeps readers out too.
    cfgFile.letGo();
    EXPECT_EQ(platform::readFile(cfgFile.file), "old");

    EXPECT_EQ(saveConfig(cfgFile.file, cfg, &reason), SaveResult::written) << "let go, it saves";
}

// An antivirus looks at config.json a moment after each save: the save
// waits for it instead of failing.
TEST(WindowsFiles, SaveOverAFileHeldOpenForAMomentWaitsForIt) {
    HeldConfig cfgFile("castrel-held-briefly");
    ASSERT_NE(cfgFile.held, INVALID_HANDLE_VALUE) << GetLastError();
    // Started only after the assertion above: leaving the test with a joinable thread would end
    // the whole process.
    std::thread letGo([&cfgFile] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other program's moment
        cfgFile.letGo();
    });
    Config cfg;
    completeConfig(cfg, 0, 0);
    std::string reason;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(saveConfig(cfgFile.file, cfg, &reason), SaveResult::written) << reason;
    const auto took = std::chrono::steady_clock::now() - t0;
    // Joined before cfgFile is used again, since held has no lock and the thread writes it.
    letGo.join();
    EXPECT_NE(platform::readFile(cfgFile.file), "old");
    EXPECT_FALSE(cfgFile.tmpLeft());
    std::printf("[ figures  ] save over a file held 300 ms: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(WindowsInterrupt, CtrlCAndBreakCallTheCallbackOthersDoNot) {
    std::atomic<int> calls{0};
    auto watch = platform::watchInterrupt([&] { calls.fetch_add(1); });
    ASSERT_TRUE(watch);
    struct Case {
        DWORD event;
        BOOL handled;
        int calls;
    };
    const Case cases[] = {
        {CTRL_C_EVENT, TRUE, 1},       {CTRL_BREAK_EVENT, TRUE, 1},     {CTRL_CLOSE_EVENT, FALSE, 0},
        {CTRL_LOGOFF_EVENT, FALSE, 0}, {CTRL_SHUTDOWN_EVENT, FALSE, 0},
    };
    for (const auto& c : cases) {
        // Counted as a difference, so each case stands alone: after both handled events the total
        // is 2, yet each added 1.
        const int before = calls.load();
        EXPECT_EQ(platform::detail::onConsoleEvent(c.event), c.handled) << c.event;
        EXPECT_EQ(calls.load() - before, c.calls) << c.event;
    }
    watch->release();
    const int before = calls.load();
    EXPECT_FALSE(platform::detail::onConsoleEvent(CTRL_C_EVENT)) << "the default handling applies again";
    EXPECT_EQ(calls.load(), before) << "released";
}

TEST(WindowsInterrupt, ReleaseFromTheCallbackDoesNotHang) {
    // Declared before it is assigned so that the callback can name it; the callback runs only on
    // the direct calls below, when watch is already set.
    std::unique_ptr<platform::InterruptWatch> watch;
    int calls = 0;
    watch = platform::watchInterrupt([&] {
        ++calls;
        watch->release();
    });
    ASSERT_TRUE(watch);
    platform::detail::onConsoleEvent(CTRL_BREAK_EVENT);
    // The first event released the watch from inside its own callback, so this one must not reach
    // it.
    platform::detail::onConsoleEvent(CTRL_BREAK_EVENT);
    EXPECT_EQ(calls, 1);
}

// A real console event, where the process has a console to receive one.
TEST(WindowsInterrupt, ConsoleBreakReachesTheCallback) {
    std::promise<void> called;
    std::atomic<bool> once{false};
    auto watch = platform::watchInterrupt([&] {
        // A second set_value would throw, so only the first event sets the promise.
        if (!once.exchange(true)) called.set_value();
    });
    ASSERT_TRUE(watch);
    // Group 0 sends the event to every process on this console. The system runs the handler on
    // another thread, hence the atomic and the promise.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console here";
    EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// ---- who is at the other end of a connection ----

namespace {

// A loopback connection made here: the listener's end and the client's.
struct LoopbackPair {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, accepted = INVALID_SOCKET;
    platform::rules::TcpEnd server, peer;
    // Any failure returns early and leaves accepted at INVALID_SOCKET, which is the one thing a
    // test needs to check.
    LoopbackPair() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int len = sizeof a;
        // The port is still 0 at bind, so the system picks a free one; getsockname writes it back
        // into the address that connect uses.
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        server = platform::rules::tcpEndV4({127, 0, 0, 1}, ntohs(a.sin_port));
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The listen backlog completes the connection, so connect can return before accept is
        // called and one thread is enough.
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        accepted = accept(listener, nullptr, nullptr);
        sockaddr_in c{};
        len = sizeof c;
        getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
        peer = platform::rules::tcpEndV4({127, 0, 0, 1}, ntohs(c.sin_port));
    }
    ~LoopbackPair() {
        for (SOCKET s : {accepted, client, listener})
            if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

TEST(WindowsAccount, TheSystemsTableHoldsThePeersEndOfAConnection) {
    LoopbackPair pair;
    ASSERT_NE(pair.accepted, INVALID_SOCKET) << WSAGetLastError();
    auto owner = platform::rules::ownerOfPeer(platform::tcpConnections(), pair.server, pair.peer);
    ASSERT_TRUE(owner) << "the client's row, with its address and ports read as the table holds them";
    if (platform::underWine())
        EXPECT_EQ(*owner, 0u) << "wine names no owning process: the host's table is asked instead";
    else
        EXPECT_EQ(*owner, GetCurrentProcessId());
    auto account = platform::PeerAccounts().of(pair.server, pair.peer);
    EXPECT_TRUE(account.own) << account.who;
    // An end nobody is connected to.
    auto nobody = pair.peer;
    // Flipping the top bit always gives a different port, for example 50000 becomes 17232.
    nobody.port = static_cast<std::uint16_t>(nobody.port ^ 0x8000);
    EXPECT_FALSE(platform::PeerAccounts().of(pair.server, nobody).own);
}

TEST(WindowsAccount, ProcessesOfThisUserAndOthers) {
    auto self = platform::accountOfProcess(GetCurrentProcessId());
    EXPECT_TRUE(self.own) << self.who;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(self.who.rfind("SID S-1-", 0), 0u) << self.who;
    // Neither id may count as this user's: a process that cannot be looked up has to come back as
    // not own.
    for (std::uint64_t pid : {0ull, 0xFFFFFFF0ull}) {  // the idle process, and none at all
        SCOPED_TRACE(pid);
        EXPECT_FALSE(platform::accountOfProcess(pid).own);
    }
}

#endif
