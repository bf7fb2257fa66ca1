// Relay attempts and destination workers against the fake child playing the
// relay ffmpeg, fed through a real hub.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <system_error>

#include "relay/attempt.hpp"
#include "relay/ffmpeg_probe.hpp"
#include "relay_fixture.hpp"
#include "support/texts.hpp"

using namespace castrel;
using namespace castrel::testing_relay;

namespace {

class Relay : public RelayFixture {
protected:
    // Runs one attempt on a thread of its own.
    std::future<AttemptResult> attempt(const Token& token) {
        return std::async(std::launch::async, [this, token] { return runAttempt(app.relay, token, d); });
    }
    static bool ready(std::future<AttemptResult>& f, ms limit = 20s) {
        return f.wait_for(limit) == std::future_status::ready;
    }
};

TEST_F(Relay, GoesConnectingThenLiveWithBytesGrowingThenEndsAsInputGone) {
    d->status.bytes = 77;
    app.hub.push(nullChunk());  // live, but nothing reaches the attempt yet
    auto before = std::chrono::steady_clock::now();
    Token token = app.ctx.derive();
    auto result = attempt(token);

    ASSERT_TRUE(eventually([&] { return shown(*d).s != nullptr; }));
    Shown s = shown(*d);
    EXPECT_EQ(s.state, "connecting");
    EXPECT_EQ(s.msg, texts::connecting);
    EXPECT_EQ(s.bytes, 0);
    EXPECT_GE(s.started, before);
    std::weak_ptr<Subscriber> subscriber = s.s;

    feed();
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    s = shown(*d);
    EXPECT_EQ(s.msg, "");
    EXPECT_GT(s.bytes, 0);
    std::int64_t first = s.bytes;
    ASSERT_TRUE(eventually([&] {
        auto now = shown(*d);
        return now.bytes > first && now.kbps > 0;
    }));

    s = {};
    feeder.stop();
    inputGone();
    ASSERT_TRUE(ready(result));
    AttemptResult r = result.get();
    EXPECT_TRUE(r.inputGone);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown(*d).s, nullptr);
    EXPECT_TRUE(subscriber.expired());  // the hub let it go too
}

TEST_F(Relay, InputGoneCountsOnlyNonLiveTicksSinceTheLastChunk) {
    app.timing.tick = 100ms;
    d->settings.url = "fake://relay/progress/exit=5";  // the exit code is not looked at
    Token token = app.ctx.derive();
    auto result = attempt(token);
    ASSERT_TRUE(eventually([&] { return shown(*d).s != nullptr; }));
    auto s = shown(*d).s;

    // The hub is never live, but chunks keep arriving: every written chunk
    // starts the count again, so ten ticks pass without the attempt ending.
    Chunk c = nullChunk();
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(s->ch.tryPush(c, s->queued));
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(result.wait_for(0s), std::future_status::timeout);
    }
    // Taking a chunk lowers queued before it is written.
    EXPECT_TRUE(eventually([&] { return s->queued.load() == 0; }));
    EXPECT_EQ(shown(*d).state, "live");

    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get().inputGone);
}

TEST_F(Relay, AChildThatNeverReportsBytesStaysConnecting) {
    d->settings.url = "fake://relay/zero";
    feed();
    Token token = app.ctx.derive();
    auto result = attempt(token);
    ASSERT_TRUE(eventually([&] { return shown(*d).s != nullptr; }));
    // Let progress blocks (all with total_size=0) come and go.
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 2; }));  // its reader and writer
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shown(*d).state, "connecting");
    EXPECT_EQ(shown(*d).bytes, 0);
    feeder.stop();
    inputGone();
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get().inputGone);
}

struct FailureCase {
    std::string name, url, key, want;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string longURL = "fake://relay/refuse/exit=1/" + std::string(200, 'p');

class RelayFailure : public Relay, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RelayFailure, GivesTheTextForThePage) {
    d->settings.url = GetParam().url;
    d->settings.key = GetParam().key;
    auto before = std::chrono::steady_clock::now();
    feed();
    Token token = app.ctx.derive();
    auto result = attempt(token);
    ASSERT_TRUE(ready(result));
    AttemptResult r = result.get();
    EXPECT_FALSE(r.inputGone);
    EXPECT_EQ(r.err, GetParam().want);
    // The attempt shows only "connecting"; what follows is the worker's.
    Shown s = shown(*d);
    EXPECT_EQ(s.state, "connecting");
    EXPECT_EQ(s.s, nullptr);
    EXPECT_GE(s.started, before);
    EXPECT_EQ(s.bytes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayFailure,
    testing::Values(
        FailureCase{"KeyMaskedInTheLastLine", "fake://relay/stderr=warming up/refuse/exit=1", "sk_live_SECRET",
                    "fake://relay/stderr=warming up/refuse/exit=1/***: Connection refused"},
        FailureCase{"LastLineEvenOnExit0", "fake://relay/stderr=first/stderr=last words/exit=0", "k", "last words"},
        // The service's own words, before ffmpeg's generic last line.
        FailureCase{"TheServicesOwnWordsMasked",
                    "fake://relay/stderr=[rtmp @ 0x1] Server error: stream SECRETKEY is not allowed"
                    "/stderr=Error opening output files: Unknown error occurred/exit=1",
                    "SECRETKEY", "Máy chủ báo: stream *** is not allowed"},
        FailureCase{"ExitCodeWithoutStderr", "fake://relay/exit=3", "k", "exit status 3"},
        FailureCase{"Exit0WithoutStderr", "fake://relay/exit=0", "k", "Kết nối bị đóng"},
        FailureCase{"MaskedThenCut", longURL, "SECRETKEY", (longURL + "/***: Connection refused").substr(0, 160) + "…"},
        // The child stops reading; the writer blocked on the full pipe is
        // released when the child exits.
        FailureCase{"ChildStopsReading", "fake://relay/sleep=300/stderr=server closed/exit=1", "k", "server closed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Relay, AFailedStartReturnsItsErrorAndTakesNothing) {
    app.ffmpeg.path = nativePath("/nonexistent/ffmpeg");
    auto stamp = std::chrono::steady_clock::now() - 1h;
    d->status.bytes = 42;
    d->status.started = stamp;
    feed();
    AttemptResult r = runAttempt(app.relay, app.ctx.derive(), d);
    EXPECT_FALSE(r.inputGone);
    EXPECT_EQ(r.err.rfind("fork/exec " + app.ffmpeg.path + ": ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), ("fork/exec " + app.ffmpeg.path + ": ").size());
    Shown s = shown(*d);
    EXPECT_EQ(s.bytes, 42);
    EXPECT_EQ(s.started, stamp);
    EXPECT_EQ(s.s, nullptr);
    EXPECT_EQ(app.tasks.running(), 0u);  // no progress reader either
}

// ---- attempts that cannot go on ------------------------------------------------

// A child stopped, or stuck in a write to a connection that no longer moves,
// reports no new bytes: the attempt ends it as a failure, while the input flows.
TEST_F(Relay, AChildThatSendsNothingWhileTheInputFlowsIsEndedAsStalled) {
    app.timing.stallLimit = 300ms;
    feed();
    // One never reads its input; one reads it but never gets a byte out.
    for (const char* url : {"fake://relay/sleep=600000", "fake://relay/zero"}) {
        SCOPED_TRACE(url);
        d->settings.url = url;
        auto result = attempt(app.ctx.derive());
        ASSERT_TRUE(ready(result));
        AttemptResult r = result.get();
        EXPECT_FALSE(r.inputGone);
        EXPECT_EQ(r.err, "Kết nối bị treo: không gửi được dữ liệu trong 1 s");
        EXPECT_EQ(shown(*d).s, nullptr);
        EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));  // the child is gone
    }
}

TEST_F(Relay, AChildThatKeepsSendingIsNotTakenForStalled) {
    app.timing.stallLimit = 300ms;
    feed();
    auto result = attempt(app.ctx.derive());
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    // Several stall limits go by while bytes keep growing.
    auto bytes = shown(*d).bytes;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(eventually([&] { return shown(*d).bytes > bytes; }));
        bytes = shown(*d).bytes;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    feeder.stop();
    inputGone();
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get().inputGone);
}

// Time without input is not counted; a child that does not finish once its
// input is closed is ended after the same limit, and the input is what went.
TEST_F(Relay, AChildLeftRunningAfterTheInputWentIsEndedAndTheAttemptEndsAsInputGone) {
    app.timing.stallLimit = 300ms;
    d->settings.url = "fake://relay/sleep=600000";
    auto result = attempt(app.ctx.derive());  // the hub is never live
    ASSERT_TRUE(ready(result));
    AttemptResult r = result.get();
    EXPECT_TRUE(r.inputGone);
    EXPECT_EQ(r.err, "");
}

// The writer gets no chunk to notice the child's end with: the attempt must
// end with the child's failure, not wait for the input to go.
TEST_F(Relay, AChildThatEndsWhileNoChunkComesEndsTheAttemptWithItsFailure) {
    app.hub.push(nullChunk());  // live for a while, then nothing more
    d->settings.url = "fake://relay/stderr=gone away/exit=1";
    AttemptResult r = runAttempt(app.relay, app.ctx.derive(), d);
    EXPECT_FALSE(r.inputGone);
    EXPECT_EQ(r.err, "gone away");
}

// The attempt's reader or writer cannot be started: a failure the worker
// shows and retries, with the child ended; never the end of the program.
TEST_F(Relay, ATaskThatCannotBeStartedFailsTheAttemptAndEndsItsChild) {
    feed();
    for (int failAt : {1, 2}) {
        SCOPED_TRACE(failAt == 1 ? "progress reader" : "chunk writer");
        int made = 0;
        app.tasks.makeThread = [&](std::function<void()> fn) {
            if (++made == failAt)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(fn));
        };
        AttemptResult r = runAttempt(app.relay, app.ctx.derive(), d);
        EXPECT_FALSE(r.inputGone);
        EXPECT_EQ(r.err, texts::noThread);
        EXPECT_EQ(shown(*d).s, nullptr);
        EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
    }
    app.tasks.makeThread = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
}

// ---- workers ------------------------------------------------------------------

TEST_F(Relay, StopDuringALiveAttemptLeavesOffAndEndsEverything) {
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    app.workers.stop(d);
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
    Shown s = shown(*d);
    EXPECT_EQ(s.state, "off");
    EXPECT_EQ(s.msg, "");
    EXPECT_EQ(s.kbps, 0);
    EXPECT_EQ(s.s, nullptr);
    EXPECT_FALSE(s.running);
}

TEST_F(Relay, WorkerShowsAFailureAndRetries) {
    d->settings.url = "fake://relay/refuse/exit=1";
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "error"; }));
    Shown s = shown(*d);
    EXPECT_EQ(s.msg, "fake://relay/refuse/exit=1/***: Connection refused");
    EXPECT_EQ(s.kbps, 0);
    // Every attempt stamps its start: three of them show the retries going on.
    auto last = s.started;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(eventually([&] { return shown(*d).started != last; }));
        last = shown(*d).started;
    }
    app.workers.stop(d);
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
    EXPECT_EQ(shown(*d).state, "off");
}

// The log gets a destination's failure once per streak, its repeats counted,
// and its recovery; the key never.
TEST_F(Relay, WorkerLogsAFailureOncePerStreakAndTheRecovery) {
    std::mutex mu;
    std::vector<std::string> logged;
    app.log = [&](std::string_view l) {
        std::lock_guard lock(mu);
        logged.emplace_back(l);
    };
    auto lines = [&] {
        std::lock_guard lock(mu);
        return logged;
    };
    auto failures = [&] {
        std::lock_guard lock(d->mu);
        return d->status.failures;
    };
    d->settings.name = "Kênh chính";
    d->settings.url = "fake://relay/refuse/exit=1";
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return failures() >= 3; }));
    {
        std::lock_guard lock(d->mu);  // as the control API edits the address
        d->settings.url = "fake://relay/progress";
    }
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    ASSERT_TRUE(eventually([&] { return lines().size() == 3; })) << ::testing::PrintToString(lines());
    const std::int64_t failed = failures();
    app.workers.stop(d);

    const std::string first = "Đích \"Kênh chính\": fake://relay/refuse/exit=1/***: Connection refused";
    const std::vector<std::string> want = {first, first + " (lặp lại " + std::to_string(failed - 1) + " lần)",
                                           "Đích \"Kênh chính\": đang phát trở lại"};
    EXPECT_EQ(lines(), want);
}

// A child whose probe missed the audio is started again once, at once and
// without a failure; the next one lacking it too stays live, and the card
// and the log say so, the log once.
TEST_F(Relay, AChildLackingAStreamIsRestartedOnceThenToldOnTheCard) {
    std::mutex mu;
    std::vector<std::string> logged;
    app.log = [&](std::string_view l) {
        std::lock_guard lock(mu);
        logged.emplace_back(l);
    };
    const std::string probe =
        "Could not find codec parameters for stream 1 (Audio: aac, 0 channels): unspecified "
        "sample format";
    d->settings.name = "Kênh chính";
    d->settings.url = "fake://relay/stderr=[mpegts @ 0x55] " + probe + "/progress";
    auto missing = [&] {
        std::lock_guard lock(d->mu);
        return d->status.missing;
    };
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return missing() == track::audio; }));
    const Shown told = shown(*d);
    EXPECT_EQ(told.state, "live");
    EXPECT_EQ(told.msg, "");  // the state's msg says it: the progress reader clears this one
    {
        std::lock_guard lock(d->mu);
        EXPECT_EQ(d->status.failures, 0);
        EXPECT_TRUE(d->status.lackRestarted);
    }
    // The same child goes on sending: not restarted again.
    ASSERT_TRUE(eventually([&] { return shown(*d).bytes > told.bytes + 100000; }));
    EXPECT_EQ(shown(*d).s, told.s);
    app.workers.stop(d);
    std::lock_guard lock(mu);
    EXPECT_EQ(logged, std::vector<std::string>{"Đích \"Kênh chính\": đang phát không có tiếng: " + probe});
}

TEST_F(Relay, AnFFmpegThatCannotRunIsNeverStartedAndShownOnTheCard) {
    app.ffmpeg.failure = "exit status 0xc0000135";
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "error"; }));
    EXPECT_EQ(shown(*d).msg, ffmpegUnusableShort());
    std::this_thread::sleep_for(100ms);  // many rechecks
    EXPECT_EQ(shown(*d).started, std::chrono::steady_clock::time_point{}) << "an attempt began";
    app.workers.stop(d);
}

// "Thử lại ngay": the back-off wait ends at once and the series starts over,
// so the failure that follows waits the first wait again, not a doubled one.
TEST_F(Relay, RetryEndsTheBackOffWaitAndStartsTheSeriesAgain) {
    app.timing.backoffFirst = 60s;
    app.timing.backoffDoubleBelow = 10min;
    d->settings.url = "fake://relay/refuse/exit=1";
    feed();
    auto failures = [&] {
        std::lock_guard lock(d->mu);
        return d->status.failures;
    };
    auto waitLeft = [&] {
        std::lock_guard lock(d->mu);
        return d->status.retryAt - std::chrono::steady_clock::now();
    };
    EXPECT_FALSE(d->retry()) << "no worker, nothing to cut short";
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return failures() == 1 && d->retry(); }));
    ASSERT_TRUE(eventually([&] { return failures() == 2; }, 10s)) << "the 60 s wait was not cut short";
    EXPECT_GT(waitLeft(), 50s);
    EXPECT_LE(waitLeft(), 60s) << "the second failure waits the first wait again";
    // Not retried, the wait holds.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(failures(), 2);
    app.workers.stop(d);
    EXPECT_TRUE(eventually([&] { return app.tasks.running() == 0; }));
    EXPECT_FALSE(d->retry()) << "a stopped worker leaves nothing to cut short";
}

TEST_F(Relay, WorkerWaitsWhenTheInputGoesAndComesBackLiveByItself) {
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    auto firstStart = shown(*d).started;

    feeder.stop();
    inputGone();
    ASSERT_TRUE(eventually([&] {
        auto s = shown(*d);
        return s.state == "waiting" && s.msg == texts::waitingForOBS;
    }));
    EXPECT_EQ(shown(*d).kbps, 0);

    feed();
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    EXPECT_GT(shown(*d).started, firstStart);  // a new attempt
    app.workers.stop(d);
}

TEST_F(Relay, ALostKeyNeverStartsAChildUntilANewKeyIsEntered) {
    d->settings.lostKey = "sealed";
    d->settings.key.clear();
    feed();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] {
        auto s = shown(*d);
        return s.state == "error" && s.msg == texts::keyUnreadable;
    }));
    // Many rechecks later still no attempt has stamped a start.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shown(*d).started, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(shown(*d).msg, texts::keyUnreadable);
    {
        std::lock_guard lock(d->mu);  // as the control API enters a key
        d->settings.lostKey.clear();
        d->settings.key = "fresh";
    }
    EXPECT_TRUE(eventually([&] { return shown(*d).state == "live"; }));
    app.workers.stop(d);
}

}  // namespace
