// listen against the real ffmpeg: a real publisher sends a test pattern to the
// ingest child, the hub turns live and learns the tables, the end of the
// publish is logged with the key masked, and the next child serves the next
// publisher. Prints how long the child takes to accept a publisher and how
// long the first chunk takes to reach the hub.
#ifndef _WIN32

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "app.hpp"
#include "ingest_support.hpp"
#include "platform/files.hpp"
#include "support/child.hpp"
#include "support/log.hpp"
#include "support/token.hpp"

namespace {

using namespace ingest_test;
using namespace std::chrono_literals;

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A socket on 127.0.0.1:port in the given state (0A listening, 01 established),
// read from /proc so that the one-shot listener never sees a probe.
bool tcpState(int port, const char* state) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st;
        f >> sl >> local >> remote >> st;
        if (local == want && st == state) return true;
    }
    return false;
}

std::vector<std::string> publisherArgs(const std::string& url, int seconds) {
    return {"-hide_banner",
            "-nostdin",
            "-loglevel",
            "error",
            "-re",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=640x360:rate=30",
            "-re",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:sample_rate=48000",
            "-t",
            std::to_string(seconds),
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-tune",
            "zerolatency",
            "-pix_fmt",
            "yuv420p",
            "-g",
            "30",
            "-b:v",
            "800k",
            "-c:a",
            "aac",
            "-b:a",
            "128k",
            "-f",
            "flv",
            url};
}

class IngestWithFFmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        ff = castrel::platform::lookPath("ffmpeg");
        if (ff.empty()) GTEST_SKIP() << "no ffmpeg on PATH";
        logPath = tmp.file("app.log");
        ASSERT_TRUE(castrel::logToFile(logPath));
    }

    // Starts a publisher once the ingest child listens; the child takes
    // exactly one connection, so it is never probed by connecting.
    castrel::ChildRun publish(const castrel::App& app, int seconds) {
        EXPECT_TRUE(pollUntil([&] { return tcpState(static_cast<int>(app.cfg.inPort), "0A"); }, 5s))
            << "the ingest child never listened";
        std::string url = "rtmp://127.0.0.1:" + std::to_string(app.cfg.inPort) + "/live/" + app.cfg.inKey;
        return castrel::launchChild(ff, publisherArgs(url, seconds), false, pubToken);
    }

    TempDir tmp;
    std::string ff;
    std::string logPath;
    castrel::Token pubToken;
};

TEST_F(IngestWithFFmpeg, ServesOnePublisherAfterAnother) {
    castrel::App app;
    app.ffmpeg.path = ff;
    app.cfg.inPort = freePort();
    app.cfg.inKey = "k3y-ingest-secret";
    auto& hub = app.hub;
    Drain drain(hub);
    drain.keepData(false);

    auto t0 = Clock::now();
    app.tasks.spawn([&] { app.runIngest(); });

    ASSERT_TRUE(pollUntil([&] { return hub.isUp(); }, 5s)) << "no child came up";
    auto tUp = Clock::now();
    ASSERT_TRUE(pollUntil([&] { return tcpState(static_cast<int>(app.cfg.inPort), "0A"); }, 5s));
    auto tListen = Clock::now();
    EXPECT_FALSE(hub.live()) << "live before anyone published";

    // First publisher.
    auto tPub = Clock::now();
    castrel::ChildRun pub = publish(app, 3);
    ASSERT_TRUE(pub.proc) << pub.err;
    ASSERT_TRUE(pollUntil([&] { return tcpState(static_cast<int>(app.cfg.inPort), "01"); }, 5s))
        << "the publisher never connected";
    auto tConn = Clock::now();
    Clock::time_point tFirst;
    ASSERT_TRUE(pollUntil([&] { return drain.firstAfter(tPub, &tFirst); }, 10s, 1ms)) << "no chunk reached the hub";
    EXPECT_TRUE(hub.live());
    ASSERT_TRUE(pollUntil([&] { return hub.pmt() >= 0 && hub.video() >= 0; }, 5s))
        << "pmt " << hub.pmt() << " video " << hub.video();

    EXPECT_EQ(pub.proc->wait(), "") << pub.errTail->joined();
    auto tPubEnd = Clock::now();
    // After the publisher: the child ends, the input stops being live, and
    // the next child listens, each noted when first seen.
    Clock::time_point tChildEnded{}, tNotLive{}, tUp2{};
    ASSERT_TRUE(pollUntil(
        [&] {
            auto now = Clock::now();
            if (tChildEnded == Clock::time_point{} && !hub.isUp()) tChildEnded = now;
            if (tNotLive == Clock::time_point{} && !hub.live()) tNotLive = now;
            if (tChildEnded != Clock::time_point{} && tUp2 == Clock::time_point{} && hub.isUp() &&
                tcpState(static_cast<int>(app.cfg.inPort), "0A"))
                tUp2 = now;
            return tNotLive != Clock::time_point{} && tUp2 != Clock::time_point{};
        },
        6s, 1ms))
        << "child ended " << (tChildEnded != Clock::time_point{}) << ", live " << hub.live() << ", next child "
        << (tUp2 != Clock::time_point{});
    EXPECT_GT(drain.bytes(), 100 * 1024) << "3 s of stream at about 1 Mbit/s";
    EXPECT_EQ(drain.misaligned(), 0);

    // The publisher that stopped is logged as such: no error of ffmpeg's, no key.
    ASSERT_TRUE(pollUntil([&] { return !linesWith(readText(logPath), "listen ended:").empty(); }, 5s))
        << readText(logPath);
    std::string log = readText(logPath);
    EXPECT_EQ(log.find(app.cfg.inKey), std::string::npos) << log;
    EXPECT_TRUE(linesWith(log, "listen ended:")[0].ends_with("listen ended: OBS đã dừng phát")) << log;

    // Nothing of the first run carries over into the second.
    EXPECT_EQ(hub.pmt(), -1);
    EXPECT_EQ(hub.video(), -1);

    // Second publisher, served by the next child.
    auto bytesBefore = drain.bytes();
    auto tPub2 = Clock::now();
    castrel::ChildRun pub2 = publish(app, 2);
    ASSERT_TRUE(pub2.proc) << pub2.err;
    Clock::time_point tFirst2;
    ASSERT_TRUE(pollUntil([&] { return drain.firstAfter(tPub2, &tFirst2); }, 10s, 1ms));
    EXPECT_TRUE(hub.live());
    ASSERT_TRUE(pollUntil([&] { return hub.pmt() >= 0 && hub.video() >= 0; }, 5s));
    EXPECT_EQ(pub2.proc->wait(), "") << pub2.errTail->joined();
    EXPECT_GT(drain.bytes(), bytesBefore);
    EXPECT_EQ(drain.misaligned(), 0);

    auto tCancel = Clock::now();
    app.ctx.cancel();
    app.tasks.joinAll();
    auto tReturned = Clock::now();
    EXPECT_FALSE(hub.isUp());

    std::printf("[ figures  ] first child up %.1f ms after listen began; listening %.1f ms after it was up\n",
                msSince(t0, tUp), msSince(tUp, tListen));
    std::printf(
        "[ figures  ] publisher start -> TCP connected %.1f ms -> first chunk in the hub %.1f ms "
        "(%.1f ms from publisher start)\n",
        msSince(tPub, tConn), msSince(tConn, tFirst), msSince(tPub, tFirst));
    std::printf(
        "[ figures  ] publisher exit -> child ended %.1f ms, Live false %.1f ms, next child listening %.1f ms\n",
        msSince(tPubEnd, tChildEnded), msSince(tPubEnd, tNotLive), msSince(tPubEnd, tUp2));
    std::printf("[ figures  ] second publisher start -> first chunk %.1f ms; cancel -> listen returned %.1f ms\n",
                msSince(tPub2, tFirst2), msSince(tCancel, tReturned));
}

// Another program holds OBS's port: every child fails to bind. Not one of
// them may count as listening, the streak is logged once, without ffmpeg's
// own lines, and once the port is free the next child serves it.
TEST_F(IngestWithFFmpeg, APortHeldByAnotherProgramIsToldOnceAndNeverCountsAsListening) {
    castrel::App app;
    app.ffmpeg.path = ff;
    app.timing.ingestEnded = 50ms;  // many attempts in the window watched
    app.cfg.inKey = "k3y-ingest-secret";
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t n = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n);
    app.cfg.inPort = ntohs(a.sin_port);
    auto& hub = app.hub;
    // What the state object reports.
    auto listening = [&] { return hub.isUp() && !app.ingestPort.taken(hub.isUp(), Clock::now()); };
    auto taken = [&] { return app.ingestPort.taken(hub.isUp(), Clock::now()); };

    app.tasks.spawn([&] { app.runIngest(); });
    ASSERT_TRUE(pollUntil(taken, 5s)) << readText(logPath);
    int children = 0, reportedListening = 0;
    bool wasUp = false;
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
        const bool up = hub.isUp();
        if (up && !wasUp) ++children;
        wasUp = up;
        if (listening()) ++reportedListening;
        if (!taken()) ++reportedListening;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(children, 3) << "children seen starting while the port was held";
    EXPECT_EQ(reportedListening, 0);
    std::string log = readText(logPath);
    EXPECT_EQ(linesWith(log, "để nhận từ OBS đang bị chương trình khác dùng").size(), 1u) << log;
    EXPECT_NE(log.find("Cổng " + std::to_string(app.cfg.inPort) + " "), std::string::npos) << log;
    EXPECT_TRUE(linesWith(log, "listen ended:").empty()) << log;
    EXPECT_EQ(log.find("Address already in use"), std::string::npos) << log;

    ::close(holder);
    ASSERT_TRUE(pollUntil([&] { return tcpState(static_cast<int>(app.cfg.inPort), "0A") && listening(); }, 5s))
        << "the freed port was not taken up";
    EXPECT_FALSE(taken());
    app.ctx.cancel();
    app.tasks.joinAll();
    std::printf("[ figures  ] %d children tried the held port in 2 s, one log line\n", children);
}

}  // namespace

#endif  // _WIN32
