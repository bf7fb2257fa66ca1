// Windows only: error boxes, the listener's exclusive port and the end of
// the session.
#ifdef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/listener.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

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
    ASSERT_EQ(getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
                         &len),
              0)
        << WSAGetLastError();
    EXPECT_TRUE(exclusive);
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
