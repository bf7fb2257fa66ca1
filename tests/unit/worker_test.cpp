#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app.hpp"
#include "relay/worker.hpp"
#include "support/texts.hpp"

using namespace castrel;
using namespace std::chrono_literals;

namespace {

using ms = std::chrono::milliseconds;

TEST(Backoff, QuickFailuresDoubleFrom3sTo48sAndStayThere) {
    Backoff b{Timings{}};
    std::vector<ms> got;
    for (int i = 0; i < 8; ++i) got.push_back(b.failed(1s));
    EXPECT_EQ(got, (std::vector<ms>{3s, 6s, 12s, 24s, 48s, 48s, 48s, 48s}));
}

TEST(Backoff, OnlyAnAttemptLongerThan20sStartsAgain) {
    Backoff b{Timings{}};
    b.failed(0s);
    b.failed(0s);                   // next would be 12 s
    EXPECT_EQ(b.failed(20s), 12s);  // exactly 20 s is not longer
    EXPECT_EQ(b.failed(20s + 1ms), 3s);
    EXPECT_EQ(b.failed(0s), 6s);
}

TEST(Backoff, InputGoneStartsAgain) {
    Backoff b{Timings{}};
    for (int i = 0; i < 6; ++i) b.failed(0s);
    b.inputGone();
    EXPECT_EQ(b.failed(0s), 3s);
    EXPECT_EQ(b.failed(0s), 6s);
}

TEST(Backoff, FollowsInjectedDurations) {
    Timings t;
    t.backoffFirst = 10ms;
    t.backoffDoubleBelow = 50ms;
    t.longAttempt = 100ms;
    Backoff b{t};
    std::vector<ms> got;
    for (int i = 0; i < 5; ++i) got.push_back(b.failed(1ms));
    got.push_back(b.failed(101ms));
    got.push_back(b.failed(100ms));
    EXPECT_EQ(got, (std::vector<ms>{10ms, 20ms, 40ms, 80ms, 80ms, 10ms, 20ms}));
}

// ---- start, stop and the waiting passes of the worker (no child is started) ----

bool eventually(const std::function<bool()>& cond, ms limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

struct Shown {
    std::string state, msg;
    double kbps;
};

Shown shown(const Dest& d) {
    std::lock_guard lock(d.mu);
    return {d.status.state, d.status.msg, d.status.kbps};
}

bool shows(const Dest& d, std::string_view state, std::string_view msg) {
    auto s = shown(d);
    return s.state == state && s.msg == msg;
}

Chunk nullPacket() {
    auto v = std::make_shared<std::vector<std::uint8_t>>(188, 0xFF);
    (*v)[0] = 0x47;
    (*v)[1] = 0x1F;
    (*v)[2] = 0xFF;
    (*v)[3] = 0x10;
    return v;
}

class WorkerTest : public testing::Test {
protected:
    WorkerTest() {
        app.timing.noFFmpeg = 1h;  // one pass, then the worker waits until stopped
        app.timing.noInput = 1h;
        app.timing.keyLostRecheck = 1h;
        // Launched only once the input is live, and then it fails at once.
        app.ffmpeg.path = "/nonexistent/ffmpeg";
    }
    App app;
    std::shared_ptr<Dest> d = std::make_shared<Dest>();
};

TEST_F(WorkerTest, StartOnARunningDestinationChangesNothing) {
    app.ffmpeg.path.clear();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shows(*d, words::error, texts::noFFmpeg); }));
    Token first = [&] {
        std::lock_guard lock(d->mu);
        return *d->cancel;
    }();

    app.workers.start(d);
    EXPECT_TRUE(shows(*d, words::error, texts::noFFmpeg));
    {
        std::lock_guard lock(d->mu);
        ASSERT_TRUE(d->cancel);
        EXPECT_TRUE(*d->cancel == first);
    }
    EXPECT_FALSE(first.fired());
    EXPECT_EQ(app.tasks.running(), 1u);
}

TEST_F(WorkerTest, StopOnAnIdleDestinationStillSetsOff) {
    d->status.state = "live";
    d->status.msg = "x";
    d->status.kbps = 1234;
    d->status.bytes = 99;
    app.workers.stop(d);
    auto s = shown(*d);
    EXPECT_EQ(s.state, "off");
    EXPECT_EQ(s.msg, "");
    EXPECT_EQ(s.kbps, 0);
    EXPECT_EQ(d->status.bytes, 99);  // left alone
    EXPECT_FALSE(d->cancel);
}

TEST_F(WorkerTest, StartShowsWaitingWithAnEmptyMessageAndLeavesTheRate) {
    // With the application token fired the new worker returns before writing
    // anything, so what start itself set stays to be seen.
    app.ctx.cancel();
    d->status.state = "off";
    d->status.msg = "old";
    d->status.kbps = 7;
    app.workers.start(d);
    auto s = shown(*d);
    EXPECT_EQ(s.state, "waiting");
    EXPECT_EQ(s.msg, "");
    EXPECT_EQ(s.kbps, 7);
    {
        std::lock_guard lock(d->mu);
        ASSERT_TRUE(d->cancel);
        EXPECT_TRUE(d->cancel->fired());  // derived from a fired parent
    }
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
}

TEST_F(WorkerTest, TheFirstPassReplacesTheEmptyWaiting) {
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shows(*d, words::waiting, texts::waitingForOBS); }));
    app.workers.stop(d);
}

TEST_F(WorkerTest, StopDuringAWaitEndsTheWorkerAndLeavesOff) {
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shows(*d, words::waiting, texts::waitingForOBS); }));
    app.workers.stop(d);
    // The wait is an hour long; only the token can end it.
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
    EXPECT_TRUE(shows(*d, words::off, ""));
}

TEST_F(WorkerTest, StopThenStartGivesANewWorkerWithANewToken) {
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shows(*d, words::waiting, texts::waitingForOBS); }));
    Token old = *d->cancel;
    app.workers.stop(d);
    app.workers.start(d);
    {
        std::lock_guard lock(d->mu);
        ASSERT_TRUE(d->cancel);
        EXPECT_FALSE(*d->cancel == old);
        EXPECT_FALSE(d->cancel->fired());
    }
    EXPECT_TRUE(old.fired());
    EXPECT_EQ(shown(*d).state, "waiting");
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 1; }));
    app.workers.stop(d);
}

TEST_F(WorkerTest, NoFFmpegIsShownEvenWhileTheInputIsLive) {
    app.ffmpeg.path.clear();
    app.hub.push(nullPacket());
    ASSERT_TRUE(app.hub.live());
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shows(*d, words::error, texts::noFFmpeg); }));
    app.workers.stop(d);
}

// The wait for the input is an hour here: only the push that brings the
// input up can end it in time. The attempt then fails at once (no ffmpeg at
// that path), which shows that the worker went on.
TEST_F(WorkerTest, AWorkerWaitingForTheInputGoesOnWhenTheInputComesUp) {
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shows(*d, words::waiting, texts::waitingForOBS); }));
    app.hub.push(nullPacket());
    EXPECT_TRUE(eventually([&] { return shown(*d).state == words::error; }));
    app.workers.stop(d);
}

TEST_F(WorkerTest, NoFFmpegIsLookedAtAgainOnEveryPass) {
    app.ffmpeg.path.clear();
    app.timing.noFFmpeg = 5ms;
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shows(*d, words::error, texts::noFFmpeg); }));
    // Something else written meanwhile is replaced at the next pass.
    d->set(words::waiting, "other");
    EXPECT_TRUE(eventually([&] { return shows(*d, words::error, texts::noFFmpeg); }));
    app.workers.stop(d);
}

TEST_F(WorkerTest, ALostKeyIsShownUntilANewKeyIsEntered) {
    d->settings.lostKey = "sealed";
    app.timing.keyLostRecheck = 5ms;
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shows(*d, words::error, texts::keyUnreadable); }));
    {
        // What the control API does when a key is entered.
        std::lock_guard lock(d->mu);
        d->settings.lostKey.clear();
        d->settings.key = "new";
    }
    EXPECT_TRUE(eventually([&] { return shows(*d, words::waiting, texts::waitingForOBS); }));
    app.workers.stop(d);
}

TEST_F(WorkerTest, AppShutdownEndsEveryWorker) {
    auto d2 = std::make_shared<Dest>();
    app.workers.start(d);
    app.workers.start(d2);
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 2; }));
    app.ctx.cancel();
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
}

// An ffmpeg known to be too old is not tried: its own error would say less.
// One of unknown version is tried (here it fails to start, which shows).
TEST_F(WorkerTest, ATooOldFFmpegIsShownInsteadOfAnAttempt) {
    app.hub.push(nullPacket());
    ASSERT_TRUE(app.hub.live());
    app.ffmpeg.version = {"3.4.11", 3};
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shows(*d, words::error, texts::ffmpegTooOld); }));
    app.workers.stop(d);
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 0; }));

    app.hub.push(nullPacket());
    app.ffmpeg.version = {"", -1};
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shown(*d).msg.starts_with("fork/exec /nonexistent/ffmpeg"); }));
    app.workers.stop(d);
}

// An ffmpeg that cannot check a certificate is not tried on an rtmps://
// destination: every attempt would end in a certificate error. The same
// ffmpeg still relays to rtmp:// (here it fails to start, which shows).
TEST_F(WorkerTest, AnFFmpegThatCannotCheckCertificatesIsShownForRtmpsOnly) {
    app.hub.push(nullPacket());
    ASSERT_TRUE(app.hub.live());
    app.ffmpeg.tls = {"mbedtls", TlsCheck::cannot};
    for (const char* url : {"rtmps://h:443/app", "RTMPS://h/app"}) {
        SCOPED_TRACE(url);
        d->settings.url = url;
        app.workers.start(d);
        EXPECT_TRUE(eventually([&] { return shows(*d, words::error, rtmpsRefusal(app.ffmpeg.tls)); }));
        app.workers.stop(d);
        ASSERT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
    }
    d->settings.url = "rtmp://h/app";
    app.hub.push(nullPacket());
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shown(*d).msg.starts_with("fork/exec /nonexistent/ffmpeg"); }));
    app.workers.stop(d);
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 0; }));

    d->settings.url = "rtmps://h:443/app";
    app.ffmpeg.tls = {"openssl", TlsCheck::unknown};  // tried: it may well check
    app.hub.push(nullPacket());
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shown(*d).msg.starts_with("fork/exec /nonexistent/ffmpeg"); }));
    app.workers.stop(d);
}

TEST_F(WorkerTest, AWorkerThatCannotBeMadeIsShownAndTriedAgainOnTheNextStart) {
    app.ffmpeg.path.clear();
    app.tasks.makeThread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    app.workers.start(d);  // as from an API handler: returns, nothing ends the program
    EXPECT_TRUE(shows(*d, words::error, texts::noWorker));
    {
        std::lock_guard lock(d->mu);
        EXPECT_FALSE(d->cancel);  // so that the next start tries again
    }
    EXPECT_EQ(app.tasks.running(), 0u);

    app.tasks.makeThread = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shows(*d, words::error, texts::noFFmpeg); }));
    EXPECT_EQ(app.tasks.running(), 1u);
}

// A worker that throws (here: the log of its first failure) ends alone: the
// program goes on, the exception is logged under the worker's name, and the
// card says so and lets a new start try again.
TEST_F(WorkerTest, AWorkerThatThrowsIsLoggedShownAndTriedAgainOnTheNextStart) {
    std::vector<std::string> logged;
    app.tasks.log = [&](std::string_view line) { logged.emplace_back(line); };
    app.log = [](std::string_view) { throw std::runtime_error("log full"); };
    app.hub.push(nullPacket());
    app.workers.start(d);
    app.tasks.joinAll();  // returns: the worker has ended by itself
    EXPECT_EQ(logged, std::vector<std::string>{"worker: log full"});
    EXPECT_TRUE(shows(*d, words::error, texts::workerFailed));
    {
        std::lock_guard lock(d->mu);
        EXPECT_FALSE(d->cancel);
    }

    app.log = [](std::string_view) {};
    app.ffmpeg.path.clear();
    app.workers.start(d);
    EXPECT_TRUE(eventually([&] { return shows(*d, words::error, texts::noFFmpeg); }));
    EXPECT_EQ(app.tasks.running(), 1u);
}

}  // namespace
