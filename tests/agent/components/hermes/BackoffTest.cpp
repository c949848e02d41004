/*
 * Checks how the back-off table reacts to failures, successes and Retry-After values. Each test
 * builds its own Table, whose clock stands still unless the test moves it, so waiting times can be
 * compared without sleeping.
 */
#include <gtest/gtest.h>

#include "agent/components/hermes/Backoff.h"

using kyv::agent::Error;
using kyv::agent::hermes::backoffManager;
using namespace std::chrono_literals;

namespace {

// A back-off table on a clock the test moves.
struct Table {
    backoffManager::Clock::time_point now = backoffManager::Clock::time_point(1000h);
    // The clock function reads now through this, so a Table must stay where it was built. The 1s
    // is the unit of the random bound.
    backoffManager bm{backoffManager::Options{[this] { return now; }, 1s}};
    const Error failure = Error::make("500");
};

} // namespace

TEST(Backoff, FailuresGrowTheRandomBoundUpToTenAttempts)
{
    Table t;
    const std::string key = "v2/agent/home";
    for (int n = 1; n <= 12; ++n) {
        t.bm.FailedRequest(key, 0, t.failure);
        auto entry = t.bm.entry(key);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->attempts, std::min(n, 10));
        // The bound doubles with each attempt: 1s, 2s, 4s, up to 512s at the tenth. Failures 11
        // and 12 leave it there.
        const auto bound = std::chrono::seconds(1LL << (std::min(n, 10) - 1));
        EXPECT_LT(t.bm.CheckForExistingBackoff(key), bound) << "failure " << n;
        EXPECT_GE(t.bm.CheckForExistingBackoff(key), 0s);
    }
}

TEST(Backoff, RetryAfterSetsTheExactDate)
{
    Table t;
    const std::string key = "v1/agent/users";
    for (int i = 0; i < 3; ++i) t.bm.FailedRequest(key, 0, t.failure);
    t.bm.FailedRequest(key, 120, t.failure);
    EXPECT_EQ(t.bm.entry(key)->attempts, 4);
    // Four attempts alone would give less than 8s; the given 120s is taken exactly.
    EXPECT_EQ(t.bm.CheckForExistingBackoff(key), 120s);
    // Zero and negative values count as none.
    for (std::int64_t none : {0, -5}) {
        t.bm.FailedRequest(key, none, t.failure);
        // These are attempts 5 and 6, so the bounds are 16s and 32s.
        EXPECT_LT(t.bm.CheckForExistingBackoff(key), std::chrono::seconds(1LL << (t.bm.entry(key)->attempts - 1)));
    }
}

TEST(Backoff, SuccessesRelaxStepByStep)
{
    Table t;
    const std::string key = "v1/agent/identity";
    // A success for an unknown key creates no entry.
    t.bm.PassedRequest(key);
    EXPECT_FALSE(t.bm.entry(key));
    for (int i = 0; i < 3; ++i) t.bm.FailedRequest(key, 0, t.failure);
    t.bm.PassedRequest(key);
    EXPECT_EQ(t.bm.entry(key)->attempts, 2);
    // Two attempts remain, so the new bound is 2s.
    EXPECT_LT(t.bm.CheckForExistingBackoff(key), 2s);
    t.bm.PassedRequest(key);
    EXPECT_EQ(t.bm.entry(key)->attempts, 1);
    t.bm.PassedRequest(key);
    EXPECT_FALSE(t.bm.entry(key));
}

TEST(Backoff, PassedDatesAndUncappedKeys)
{
    Table t;
    t.bm.FailedRequest("v1/agent/connection/statistics", 0, t.failure);
    EXPECT_EQ(t.bm.entry("v1/agent/connection/statistics")->attempts, 1);
    EXPECT_LT(t.bm.CheckForExistingBackoff("v1/agent/connection/statistics"), 1s);
    // Ten seconds is well past the 1s bound.
    t.now += 10s;
    EXPECT_EQ(t.bm.CheckForExistingBackoff("v1/agent/connection/statistics"), 0s);
    EXPECT_TRUE(t.bm.entry("v1/agent/connection/statistics")) << "a passed date keeps its entry";
    EXPECT_EQ(t.bm.CheckForExistingBackoff("never/failed"), 0s);
}
