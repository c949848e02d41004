#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/Notifying.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> g_now{0};
int64_t fakeNow()
{
    return g_now.load();
}

class ConditionalTest : public ::testing::Test {
protected:
    void TearDown() override { Conditional::setCalendarClock(nullptr); }
    SimRootGuard sim;
};

} // namespace

TEST_F(ConditionalTest, WaitForAnswersAtOnceWhenNoWaitIsNeeded)
{
    Conditional c;
    EXPECT_EQ(c.get(), 0);
    EXPECT_TRUE(c.waitFor(60000, 0));   // already there: no 60 s wait
    EXPECT_FALSE(c.waitFor(0, 1));
    EXPECT_FALSE(c.waitFor(-5, 1));
    c.set(1);
    EXPECT_TRUE(c.waitFor(0, 1));
    EXPECT_FALSE(c.waitFor(20, 0));     // times out
}

TEST_F(ConditionalTest, SetWakesWaitersOnBothSidesOfATrigger)
{
    auto trigger = std::make_shared<Conditional>();
    std::atomic<bool> workerSawRun{false};
    // The worker waits for "run now", does its job and goes back to idle.
    std::thread worker([trigger, &workerSawRun] {
        workerSawRun = trigger->waitFor(10000, 1);
        trigger->updateTime();
        trigger->set(0);
    });
    trigger->set(1);
    trigger->waitUntil(100, 0);
    worker.join();
    EXPECT_TRUE(workerSawRun);
    EXPECT_EQ(trigger->get(), 0);
    EXPECT_FALSE(trigger->isOlderThan(300));
}

TEST_F(ConditionalTest, ConcurrentSettersAndReadersSeeOnlyStoredStates)
{
    Conditional c;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c, &bad, t] {
            for (int i = 0; i < 2000; ++i) {
                c.set(static_cast<uint8_t>(t + 1));
                if (c.get() > 4)
                    bad = true;
                c.updateTime();
                (void)c.isOlderThan(10);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(bad);
    EXPECT_GE(c.get(), 1);
}

TEST_F(ConditionalTest, TimeStampsUseCalendarSecondsAndZeroIsAlwaysStale)
{
    g_now = 1'700'000'000;
    Conditional::setCalendarClock(&fakeNow);
    Conditional c;
    EXPECT_TRUE(c.isOlderThan(300));   // never stamped
    EXPECT_FALSE(c.isOlderThan(g_now));
    c.updateTime();
    EXPECT_FALSE(c.isOlderThan(300));
    g_now += 300;
    EXPECT_FALSE(c.isOlderThan(300));  // not more than 300 yet
    g_now += 1;
    EXPECT_TRUE(c.isOlderThan(300));
    c.updateTime();
    c.resetTime();
    EXPECT_TRUE(c.isOlderThan(300));
    g_now -= 1000;                     // the system time went back
    c.updateTime();
    g_now += 1000;
    EXPECT_TRUE(c.isOlderThan(300));
}

// The exiting flag is never cleared, so these run in a child process.
TEST_F(ConditionalTest, WaitUntilGivesUpOnceTheProcessIsExiting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (isExiting())
                std::exit(3);
            Conditional c;
            std::thread stopper([] { setExiting(); });
            c.waitUntil(20, 1);   // never matches: returns after the interval that sees the flag
            stopper.join();
            c.waitUntil(0, 1);    // no pause, still returns
            std::exit(isExiting() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every kind of wait ends on the exiting flag itself: each one below would
// otherwise last an hour, so ending at all shows the flag woke it. The bound
// on the time is loose on purpose, so that a loaded machine cannot fail it;
// on a quiet one every waiter is gone in well under 100 ms.
TEST_F(ConditionalTest, EveryWaitEndsWhenTheProcessBeginsExiting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int32_t kHourMs = 3600 * 1000;
            Conditional trigger;
            ExitWake wake;
            Notifying<bool> stop(wake, false);
            std::atomic<int> ready{0};
            std::vector<std::thread> waiters;
            waiters.emplace_back([&] { ++ready; trigger.waitUntil(kHourMs, 1); });
            waiters.emplace_back([&] { ++ready; trigger.waitFor(kHourMs, 1); });
            waiters.emplace_back([&] { ++ready; waitForExit(std::chrono::hours(1)); });
            waiters.emplace_back([&] {
                std::unique_lock lock(wake.mutex());
                ++ready;
                wake.wait(lock, [&] { return stop.load(); });
            });
            while (ready < 4)
                std::this_thread::yield();
            const auto start = std::chrono::steady_clock::now();
            setExiting();
            for (auto& waiter : waiters)
                waiter.join();
            const auto took = std::chrono::steady_clock::now() - start;
            std::fprintf(stderr, "all waiters ended %lld ms after the flag\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            std::exit(took < std::chrono::seconds(5) && !stop ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "all waiters ended");
}

TEST_F(ConditionalTest, WaitUntilReturnsWhenTheStateMatches)
{
    Conditional c;
    std::thread setter([&c] { c.set(2); });
    c.waitUntil(100, 2);
    setter.join();
    EXPECT_EQ(c.get(), 2);
    EXPECT_FALSE(isExiting());
}

// A wait for the state that a stop flag also ends: the state ends it with
// true, the flag with false as soon as its setter wakes the waiters, and a
// wake without either leaves it waiting.
TEST_F(ConditionalTest, WaitUnlessEndsForTheStateOrTheStopWithoutPolling)
{
    Conditional c;
    std::atomic<bool> stop{false};
    std::atomic<int> woken{0};
    std::atomic<int> result{-1};
    const auto ended = [&] {
        ++woken;
        return stop.load();
    };
    std::thread stopped([&] { result = c.waitUnless(1, ended) ? 1 : 0; });
    // A wake with nothing changed makes the waiter look again, and no end.
    while (woken.load() < 1)
        std::this_thread::yield();
    c.wake();
    while (woken.load() < 2)
        std::this_thread::yield();
    EXPECT_EQ(result.load(), -1);
    stop = true;
    c.wake();
    stopped.join();
    EXPECT_EQ(result.load(), 0);

    stop = false;
    std::thread triggered([&] { result = c.waitUnless(1, ended) ? 1 : 0; });
    c.set(1);
    triggered.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(ConditionalTest, TheLoweredHookHearsEachReturnToIdleOnly)
{
    Conditional c;
    std::vector<uint8_t> heard;
    c.setLoweredHook([&] { heard.push_back(c.get()); });
    c.set(1);
    EXPECT_TRUE(heard.empty());
    c.set(0);
    c.set(2);
    c.set(0);
    // The hook runs after the state is stored, so it reads the idle state.
    EXPECT_EQ(heard, (std::vector<uint8_t>{0, 0}));
}
