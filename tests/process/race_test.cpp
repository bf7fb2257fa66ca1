// Fast stop/start pairs on one destination while attempts and progress
// readers run against the fake child: nothing a stopped worker, its attempt
// or its progress reader does may show through afterwards.
#include <gtest/gtest.h>

#include <random>

#include "relay_fixture.hpp"

using namespace castrel;
using namespace castrel::testing_relay;

namespace {

class Race : public RelayFixture {
protected:
    Race() {
        app.timing.backoffFirst = 1ms;  // keep workers busy
        app.timing.backoffDoubleBelow = 1ms;
        d->settings.url = "fake://relay/chatty";
        feed();
        sampler = std::jthread([this](std::stop_token st) { sample(st); });
    }
    ~Race() override { stopSampling(); }
    void stopSampling() {
        if (!sampler.joinable()) return;
        sampler.request_stop();
        sampler.join();
    }

    // Watches the destination the whole time. The only failures in these
    // runs are attempts killed by stop, which their worker must drop: an
    // "error" on display is a late write of a stopped worker.
    void sample(std::stop_token st) {
        while (!st.stop_requested()) {
            Shown s = shown(*d);
            if (s.state == "error") errorSeen = s.msg;
            if (s.state != "live" && s.kbps != 0) rateWithoutLive = true;
            // A live attempt keeps its subscriber until it ends, and in these
            // runs only stop ends one.
            if (s.state == "live" && s.s == nullptr) liveWithoutSub = true;
            std::this_thread::yield();
        }
    }

    // Many pairs. Between a stop and the next start nothing may change what
    // stop set, so the pause between them (none to a few ms) is watched;
    // now and then the attempt is let to become live first, so that progress
    // readers are busy when stop comes.
    void storm(int pairs, std::uint32_t seed) {
        std::mt19937 rng(seed);
        // Short pauses land in a worker's first steps, long ones in its attempt.
        std::uniform_int_distribution<int> shortPause(0, 300), longPause(0, 3000), liveEvery(0, 4), coin(0, 1);
        auto pause = [&](std::mt19937& r) { return coin(r) ? shortPause(r) : longPause(r); };
        for (int i = 0; i < pairs; ++i) {
            app.workers.stop(d);
            watchOff(std::chrono::microseconds(pause(rng)));
            app.workers.start(d);
            if (liveEvery(rng) == 0)
                eventually([&] { return shown(*d).state == "live"; }, 5s);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
        }
    }

    // What stop left must stay: "off", no message, no rate, and the last
    // attempt's bytes and start time; its subscriber may only be cleared.
    void watchOff(std::chrono::microseconds span) {
        Shown atStop = shown(*d);
        auto until = std::chrono::steady_clock::now() + span;
        do {
            Shown s = shown(*d);
            bool changed = s.state != "off" || !s.msg.empty() || s.kbps != 0 || s.bytes != atStop.bytes ||
                           s.started != atStop.started || (s.s != nullptr && s.s != atStop.s);
            if (changed) {
                ++overwrittenOff;
                lastOverwrite = s.state + " " + s.msg;
            }
        } while (std::chrono::steady_clock::now() < until);
    }

    void expectNoLateWriteSeen() {
        EXPECT_EQ(overwrittenOff, 0) << "after stop: " << lastOverwrite;
        EXPECT_EQ(errorSeen, "") << "a stopped worker's failure was shown";
        EXPECT_FALSE(rateWithoutLive);
        EXPECT_FALSE(liveWithoutSub) << "a stopped attempt cleared its successor's subscriber";
    }

    std::jthread sampler;
    std::string errorSeen;  // written by the sampler only, read after it stopped
    std::atomic<bool> rateWithoutLive{false};
    std::atomic<bool> liveWithoutSub{false};
    int overwrittenOff = 0;
    std::string lastOverwrite;
};

TEST_F(Race, EndingWithStopLeavesOffAndNothingOfAnyWorker) {
    storm(300, 1);
    app.workers.stop(d);
    // Every worker, attempt and progress reader has ended: nothing can write now.
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 0; }, 60s));
    Shown s = shown(*d);
    EXPECT_EQ(s.state, "off");
    EXPECT_EQ(s.msg, "");
    EXPECT_EQ(s.kbps, 0);
    EXPECT_EQ(s.s, nullptr);
    EXPECT_FALSE(s.running);
    stopSampling();
    expectNoLateWriteSeen();
}

TEST_F(Race, EndingWithStartShowsOnlyTheLastWorker) {
    storm(300, 2);
    app.workers.stop(d);
    auto lastStart = std::chrono::steady_clock::now();
    app.workers.start(d);
    ASSERT_TRUE(eventually([&] { return shown(*d).state == "live"; }, 30s));
    // Only the last worker and its attempt's progress reader and writer remain.
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 3; }, 60s));
    Shown s = shown(*d);
    EXPECT_EQ(s.state, "live");
    EXPECT_EQ(s.msg, "");
    EXPECT_GE(s.started, lastStart);  // stamped by the last worker's attempt
    ASSERT_NE(s.s, nullptr);
    // The subscriber shown is the one the hub is feeding now.
    EXPECT_TRUE(eventually([&] { return shown(*d).bytes > s.bytes; }));
    EXPECT_EQ(shown(*d).s, s.s);

    app.workers.stop(d);
    ASSERT_TRUE(eventually([&] { return app.tasks.running() == 0; }, 60s));
    EXPECT_EQ(shown(*d).state, "off");
    EXPECT_EQ(shown(*d).s, nullptr);
    stopSampling();
    expectNoLateWriteSeen();
}

}  // namespace
