// Windows only: error boxes, the listener's exclusive port, a save over a
// file another program holds a moment, and the end of the session.
#ifdef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "config.hpp"
#include "platform/listener.hpp"
#include "platform/platform.hpp"

using namespace castrel;
using namespace std::chrono_literals;

namespace {

TEST(WindowsErrorMode, NoErrorBoxOnceChildrenAreBound) {
    platform::killChildrenOnExit();
    const UINT mode = GetErrorMode();
    EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, static_cast<UINT>(SEM_FAILCRITICALERRORS)) << mode;
    EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, static_cast<UINT>(SEM_NOGPFAULTERRORBOX)) << mode;
}

TEST(WindowsListener, NoOtherSocketMayBindThePort) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    ASSERT_TRUE(platform::openListener(acceptor, ec)) << ec.message();
    BOOL exclusive = FALSE;
    int len = sizeof exclusive;
    ASSERT_EQ(getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &len),
              0)
        << WSAGetLastError();
    EXPECT_TRUE(exclusive);
}

// An antivirus looks at config.json a moment after each save: the save
// waits for it instead of failing.
TEST(WindowsFiles, SaveOverAFileHeldOpenForAMomentWaitsForIt) {
    const std::string dir = platform::joinPath(platform::getEnv("TEMP").value_or(""), "castrel-held-briefly");
    const std::filesystem::path wdir(std::u8string(dir.begin(), dir.end()));
    std::filesystem::remove_all(wdir);
    ASSERT_TRUE(platform::makeDirs(dir));
    const std::string file = platform::joinPath(dir, "config.json");
    ASSERT_TRUE(platform::writeFileDurable(file, "old"));
    HANDLE held = CreateFileW((wdir / L"config.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    std::thread letGo([held] {
        std::this_thread::sleep_for(300ms);  // the other program's moment
        CloseHandle(held);
    });
    Config cfg;
    completeConfig(cfg, 0, 0);
    std::string reason;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(saveConfig(file, cfg, &reason), SaveResult::written) << reason;
    const auto took = std::chrono::steady_clock::now() - t0;
    letGo.join();
    EXPECT_NE(platform::readFile(file), "old");
    EXPECT_FALSE(std::filesystem::exists(wdir / L"config.json.tmp"));
    std::printf("[ figures  ] save over a file held 300 ms: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::filesystem::remove_all(wdir);
}

// What Windows sends at log-off: the hidden window says yes to the query and
// runs the callback at the end itself.
TEST(WindowsSession, TheHiddenWindowAnswersTheQueryAndEndsOnTheEnd) {
    std::promise<void> called;
    auto watch = platform::watchSessionEnd([&] { called.set_value(); });
    ASSERT_TRUE(watch);
    HWND hwnd = FindWindowW(L"VarokeCastrelSession", nullptr);
    ASSERT_NE(hwnd, nullptr) << "no session window";
    EXPECT_FALSE(IsWindowVisible(hwnd));
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer));
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
    // Not told to end: nothing happens.
    ASSERT_TRUE(SendMessageTimeoutW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer));
    auto done = called.get_future();
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    // Its answer waits for the process to end, so it is not waited for here.
    PostMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    watch->release();
}

}  // namespace
#endif
