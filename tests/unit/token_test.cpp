#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
        if (++made == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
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

// What a task throws ends its thread only: logged under the task's name, the
// task counted as finished, and the group goes on starting others.
struct ThrowingTask {
    const char* name;
    const char* taskName;  // null: spawned without one
    std::function<void()> body;
    std::string logged;
};

class TaskGroupThrow : public testing::TestWithParam<ThrowingTask> {};

TEST_P(TaskGroupThrow, IsLoggedAndEndsItsThreadOnly) {
    const ThrowingTask& c = GetParam();
    std::mutex mu;
    std::vector<std::string> lines;
    TaskGroup g;
    g.log = [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    };
    ASSERT_TRUE(c.taskName ? g.spawn(c.body, c.taskName) : g.spawn(c.body));
    g.joinAll();
    EXPECT_EQ(g.running(), 0u);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    }
    std::atomic<bool> ranAfter{false};
    EXPECT_TRUE(g.spawn([&] { ranAfter = true; }));
    g.joinAll();
    EXPECT_TRUE(ranAfter.load());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TaskGroupThrow,
    testing::Values(
        ThrowingTask{"std_exception", "relay reader", [] { throw std::runtime_error("pipe broke"); },
                     "relay reader: pipe broke"},
        ThrowingTask{"out_of_memory", "worker", [] { throw std::bad_alloc(); }, "worker: std::bad_alloc"},
        ThrowingTask{
            "system_error", "ingest",
            [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "lock"); },
            "ingest: lock: " + std::make_error_code(std::errc::resource_deadlock_would_occur).message()},
        ThrowingTask{"not_an_exception_class", "relay writer", [] { throw 42; }, "relay writer: unknown error"},
        ThrowingTask{"unnamed_task", nullptr, [] { throw std::runtime_error("x"); }, "task: x"}),
    [](const testing::TestParamInfo<ThrowingTask>& i) { return std::string(i.param.name); });

TEST(TokenCallback, RunsOnceWhenFiredAtOnceWhenAlreadyFiredNeverWhenGone) {
    Token t;
    int onFire = 0, dropped = 0, late = 0;
    TokenCallback kept(t, [&] { ++onFire; });
    {
        TokenCallback gone(t, [&] { ++dropped; });
    }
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
