#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <system_error>

#include "support/tasks.hpp"
#include "support/token.hpp"

using namespace castrel;
using namespace std::chrono_literals;

TEST(Token, ParentFiresEveryDescendant) {
    Token root;
    Token child = root.derive();
    Token grandchild = child.derive();
    EXPECT_FALSE(grandchild.fired());
    root.cancel();
    EXPECT_TRUE(child.fired());
    EXPECT_TRUE(grandchild.fired());
}

TEST(Token, ChildFiringLeavesParentAndSiblings) {
    Token root;
    Token a = root.derive(), b = root.derive();
    a.cancel();
    EXPECT_TRUE(a.fired());
    EXPECT_FALSE(root.fired());
    EXPECT_FALSE(b.fired());
}

TEST(Token, DerivedFromFiredParentIsFired) {
    Token root;
    root.cancel();
    EXPECT_TRUE(root.derive().fired());
}

TEST(Token, SleepEndsWhenTokenFires) {
    Token t;
    std::thread canceller([&] { t.cancel(); });
    sleep(t, 1h);  // would hang the test if the firing did not wake it
    canceller.join();
    EXPECT_TRUE(t.fired());
}

TEST(Token, ChildrenDieWhileParentFiresConcurrently) {
    // A child dropped while its parent fires on another thread must not touch freed state.
    for (int i = 0; i < 200; ++i) {
        Token root;
        std::thread t([&] { root.cancel(); });
        { Token c = root.derive(); }
        t.join();
    }
}

TEST(TaskGroup, AThreadThatCannotBeMadeIsReportedAndNothingRuns) {
    std::atomic<int> ran{0};
    TaskGroup g;
    int made = 0;
    g.makeThread = [&](std::function<void()> fn) {
        if (++made == 2)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(fn));
    };
    EXPECT_TRUE(g.spawn([&] { ++ran; }));
    EXPECT_FALSE(g.spawn([&] { ran += 100; }));
    EXPECT_TRUE(g.spawn([&] { ++ran; }));
    g.joinAll();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(g.running(), 0u);
}

TEST(TaskGroup, JoinsEveryTaskIncludingOnesSpawnedByTasks) {
    std::atomic<int> ran{0};
    {
        TaskGroup g;
        for (int i = 0; i < 10; ++i)
            g.spawn([&] {
                ++ran;
                g.spawn([&] { ++ran; });
            });
        g.joinAll();
        EXPECT_EQ(ran.load(), 20);
        EXPECT_EQ(g.running(), 0u);
    }
}

TEST(TokenCallback, RunsOnceWhenFiredAtOnceWhenAlreadyFiredNeverWhenGone) {
    Token t;
    int onFire = 0, dropped = 0, late = 0;
    TokenCallback kept(t, [&] { ++onFire; });
    { TokenCallback gone(t, [&] { ++dropped; }); }
    t.cancel();
    t.cancel();
    TokenCallback after(t, [&] { ++late; });
    EXPECT_EQ(onFire, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(late, 1);
}

TEST(TokenCallback, UnregisteringWhileAnotherThreadFiresNeverHangsOrRunsTwice) {
    // The case the toolchain's own stop_callback could hang on.
    for (int i = 0; i < 2000; ++i) {
        Token t;
        std::atomic<int> runs{0};
        auto cb = std::make_unique<TokenCallback>(t, [&] { ++runs; });
        std::thread firer([&] { t.cancel(); });
        cb.reset();
        firer.join();
        EXPECT_LE(runs.load(), 1);
    }
}
