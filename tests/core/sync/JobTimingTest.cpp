#include "common/ExitingFlag.h"
#include "core/sync/JobTiming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr int64_t kHourOfPolls = 36000;

// Ends the process with 4 when the statement it guards still runs after a
// minute: a hang becomes a failure, and no bound on the time passes a test.
void guardAgainstAHang(const char* what)
{
    std::thread([what] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fputs(what, stderr);
        std::_Exit(4);
    }).detach();
}

// A job resting on its preconditions an hour's worth of polls, ended only
// by something else: if it returns at all, that ended it.
[[noreturn]] void theExitEndsARest()
{
    JobTiming::reset();
    JobTiming::setLongestRest(kHourOfPolls);
    guardAgainstAHang("the rest outlasted the exit\n");
    std::atomic<bool> resting{false};
    std::thread job([&] {
        resting = true;
        JobTiming::restUntilPreconditionsChange(kHourOfPolls);
    });
    while (!resting)
        std::this_thread::yield();
    setExiting();
    job.join();
    std::_Exit(0);
}

// The precondition line's interval with nothing changing: each rest lasts
// until the check that writes the line, so every check writes it.
[[noreturn]] void eachRestEndsAtTheCheckThatWritesTheLine()
{
    JobTiming::reset();
    constexpr int64_t kEvery = 3;
    int64_t failures = 0;
    int lines = 0;
    for (int check = 0; check < 4; ++check) {
        if (failures++ % kEvery == 0)
            ++lines;
        JobTiming::restAfterPreconditionFailure(failures, kEvery);
    }
    if (lines != 4 || failures != 4 * kEvery) {
        std::fprintf(stderr, "%d lines, %lld failures counted\n", lines, static_cast<long long>(failures));
        std::_Exit(1);
    }
    std::_Exit(0);
}

} // namespace

TEST(JobTimingTest, AChangeOfThePreconditionsEndsARest)
{
    JobTiming::reset();
    JobTiming::setLongestRest(kHourOfPolls);
    struct Shared {
        std::atomic<bool> done{false};
        std::atomic<int64_t> rested{0};
    };
    // Shared with the job, which a failed wait leaves behind.
    auto shared = std::make_shared<Shared>();
    std::thread job([shared] {
        shared->rested = JobTiming::restUntilPreconditionsChange(kHourOfPolls);
        shared->done = true;
    });
    // The change is announced until the job saw one: the job may not have
    // begun its rest when the first comes.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shared->done && std::chrono::steady_clock::now() < guard) {
        JobTiming::preconditionsChanged();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    JobTiming::setLongestRest(JobTiming::kLongestRest);
    ASSERT_TRUE(shared->done) << "the rest outlasted the change";
    job.join();
    EXPECT_GE(shared->rested, 1);
    EXPECT_LT(shared->rested, kHourOfPolls);
}

// The exiting flag is never cleared, and the cadence needs a process where
// no other job announces changes: these run in a child process of their own.
TEST(JobTimingTest, TheExitEndsARestAndUnchangedPreconditionsKeepTheLinesInterval)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(eachRestEndsAtTheCheckThatWritesTheLine(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(theExitEndsARest(), ::testing::ExitedWithCode(0), "");
}

TEST(JobTimingTest, UnderATestsSleeperARestStandsForOnePoll)
{
    std::chrono::milliseconds slept{0};
    int sleeps = 0;
    JobTiming::Hooks hooks;
    hooks.sleep = [&](std::chrono::milliseconds length) {
        slept += length;
        ++sleeps;
    };
    JobTiming::set(hooks);
    int64_t failures = 1;
    JobTiming::restAfterPreconditionFailure(failures, 20);
    EXPECT_EQ(JobTiming::restUntilPreconditionsChange(kHourOfPolls), 1);
    JobTiming::reset();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(slept, 2 * JobTiming::kPreconditionPoll);
}
