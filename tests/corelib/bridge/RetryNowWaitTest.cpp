#include "common/ExitingFlag.h"
#include "corelib/KYVAPIs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr auto kHour = std::chrono::hours(1);

// An hour's retry wait on the real clock ended by something else: if it
// returns at all, that ended it. The guard only turns a hang into a failure.
[[noreturn]] void theExitEndsARetryWait()
{
    KYVAPIs::setRetryTiming({});
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fputs("the retry wait outlasted the exit\n", stderr);
        std::_Exit(4);
    }).detach();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setExiting();
    });
    const bool requested = KYVAPIs::waitForRetryNow(
        Certificate, kHour, [](ApiId) { return false; }, [] { return isExiting(); }, std::chrono::seconds(1));
    stopper.join();
    std::_Exit(!requested && isExiting() ? 0 : 1);
}

} // namespace

TEST(RetryNowWaitTest, ARequestForTheApiEndsTheWaitAndOneForAnotherDoesNot)
{
    KYVAPIs::setRetryTiming({});
    struct Shared {
        std::atomic<bool> raised{false};
        std::atomic<bool> done{false};
        std::atomic<bool> requested{false};
        std::atomic<int> looks{0};
    };
    // Shared with the waiter, which a failed wait leaves behind.
    auto shared = std::make_shared<Shared>();
    std::thread waiter([shared] {
        const auto retryNow = [shared](ApiId api) {
            ++shared->looks;
            return api == Certificate && shared->raised.exchange(false);
        };
        shared->requested = KYVAPIs::waitForRetryNow(
            Certificate, kHour, retryNow, [] { return false; },
            std::chrono::seconds(1));
        shared->done = true;
    });
    // A wake without a request for this API: the waiter looks and waits on.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shared->looks < 2 && std::chrono::steady_clock::now() < guard) {
        KYVAPIs::retryNowRaised();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(shared->done);
    // The request is raised again until the waiter took it: it may be
    // between two looks when the first comes.
    while (!shared->done && std::chrono::steady_clock::now() < guard) {
        shared->raised = true;
        KYVAPIs::retryNowRaised();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(shared->done) << "the retry wait outlasted the request";
    waiter.join();
    EXPECT_TRUE(shared->requested);
}

TEST(RetryNowWaitTest, UnderATestsSleeperTheWaitLooksAfterEachStep)
{
    int sleeps = 0;
    KYVAPIs::setRetryTiming({[&](std::chrono::milliseconds) { ++sleeps; }, [] { return 1; }});
    int looks = 0;
    const auto retryNow = [&](ApiId) { return ++looks == 3; };
    EXPECT_TRUE(KYVAPIs::waitForRetryNow(Certificate, std::chrono::seconds(10), retryNow, {},
                                         std::chrono::milliseconds(500)));
    EXPECT_EQ(sleeps, 2);
    sleeps = 0;
    EXPECT_FALSE(KYVAPIs::waitForRetryNow(
        Certificate, std::chrono::seconds(2), [](ApiId) { return false; }, {},
        std::chrono::milliseconds(500)));
    EXPECT_EQ(sleeps, 4);
    KYVAPIs::setRetryTiming({});
}

// The exiting flag is never cleared, so this runs in a child process.
TEST(RetryNowWaitTest, TheExitEndsARetryWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(theExitEndsARetryWait(), ::testing::ExitedWithCode(0), "");
}
