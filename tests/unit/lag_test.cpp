#include <gtest/gtest.h>

#include <vector>

#include "media/hub.hpp"
#include "media/lag.hpp"

using namespace castrel;
using namespace std::chrono_literals;

// Readings of the media clock's lag once a second, as the page polls, and
// what the card says at each.
TEST(LagFloor, WhatTheMediaClockLostIsTakenOutOnceNothingWaits) {
    struct Step {
        double raw;
        bool free;
        double behind;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"keeping up", {{0.3, true, 0}, {0.5, true, 0.2}, {0.3, true, 0}}},
        {"never free: all of it is lag", {{0.3, false, 0.3}, {4.0, false, 4.0}}},
        {"a slow link, then freed: the loss goes within the window",
         {{0.3, true, 0},
          {2.0, false, 1.7},
          {7.5, false, 7.2},
          {7.5, false, 7.2},
          {7.5, false, 7.2},
          {7.5, false, 7.2},
          {7.5, false, 7.2},
          {7.5, false, 7.2},
          {7.3, true, 0},
          {7.4, true, 0.1}}},
        {"quick reconnects: each loss stays one window at most",
         {{0.3, true, 0},
          {0.3, true, 0},
          {2.8, true, 2.5},
          {2.8, true, 2.5},
          {2.8, true, 2.5},
          {2.8, true, 2.5},
          {2.8, true, 2.5},
          {2.8, true, 0},
          {5.3, true, 2.5},
          {5.3, true, 2.5},
          {5.3, true, 2.5},
          {5.3, true, 2.5},
          {5.3, true, 2.5},
          {5.3, true, 0}}},
        {"late again after the floor moved up: counted from it",
         {{2.8, true, 0}, {3.8, false, 1.0}, {6.8, false, 4.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LagFloor f;
        auto t = LagFloor::Clock::time_point(1h);
        for (std::size_t i = 0; i < c.steps.size(); ++i, t += 1s)
            EXPECT_NEAR(f.behind(c.steps[i].raw, c.steps[i].free, t), c.steps[i].behind, 1e-9) << i;
    }
}

// What waits in its queue, or a drop within the slow window, keeps the floor
// where it was: a destination that falls behind shows it.
TEST(LagFloor, ASubscriberIsFreeOnlyWithAYoungQueueAndNoRecentDrop) {
    const std::chrono::steady_clock::time_point t0{1h};
    auto ns = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::nanoseconds(t.time_since_epoch()).count();
    };
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(188, 0x47);
    struct Case {
        const char* name;
        bool oldChunk, dropped;
        double behind;  // the second reading, 6 s after the first (0.5 s by the clock)
    } cases[] = {
        {"free: the floor moves up", false, false, 0},
        {"a chunk waiting 2 s", true, false, 3.0},
        {"dropped just now", false, true, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subscriber s;
        s.mediaStartNs = ns(t0 - 10s);
        s.sending(t0 - 9s);
        EXPECT_NEAR(s.lag(9500000us, t0), 0, 1e-9);  // the first reading is the floor
        const auto now = t0 + 6s;
        if (c.oldChunk) s.ch.tryPush(chunk, s.queued, now - 2s);
        if (c.dropped)
            s.lastSkip = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        EXPECT_NEAR(s.lag(12500000us, now), c.behind, 1e-9);
    }
}
