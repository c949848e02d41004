/*
 * Runs KYVAPIs::callAPI against a local back end with scripted replies and checks how often it
 * asks, how long it waits and which hooks it calls. A test scripts the replies, sets what the
 * hooks answer, calls run() and then reads the recorded waits and notices. The number of requests
 * the back end has seen ties these together: waits and notices are recorded with it, and
 * exitAfterRequests ends a run by it. A script of nothing but 404 needs such an end, or the
 * retries would go on.
 */
#include "corelib/http/HttpFixture.h"
#include "support/ConsoleLogCapture.h"

#include "corelib/KYVAPIs.h"

#include <gmock/gmock.h>

#include <map>

using namespace httptest;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The runner against the local back end with its waits counted instead of
// slept: seconds waited, keyed by the number of requests the back end had
// seen when the wait happened.
class CallApi : public BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        // The first hook accepts only slices of one second, so a count in waited is a number of
        // seconds. The fixed 3 from the second makes the waits exact: 13, 23 and 33 seconds beside
        // timeouts of 10, 20 and 30.
        KYVAPIs::setRetryTiming({[this](std::chrono::milliseconds length) {
                                     EXPECT_EQ(length.count(), 1000);
                                     ++waited[backend.requests().size()];
                                     if (onSleep)
                                         onSleep();
                                 },
                                 [] { return 3; }});
    }
    // The hooks capture this, and the timing is set on the class and not on the fixture, so they
    // must be taken out before the fixture goes.
    void TearDown() override { KYVAPIs::setRetryTiming({}); }

    // The hooks read the fixture's members when they are called, not when run starts, so a test
    // can change an answer in the middle of a wait.
    ApiResponse run(bool checkRoutes = false, bool retryOnEmptyBody = false, bool recoverAndNotify = false,
                    bool interruptibleWaits = false, ApiRequest call = ApiRequest("https://%s/v2/agent/home", Home))
    {
        return KYVAPIs::callAPI(
            call, checkRoutes, retryOnEmptyBody, *curl, recoverAndNotify, interruptibleWaits,
            [this](int code, int64_t number, const char* text) {
                EXPECT_EQ(text, nullptr);
                notices.emplace_back(code, number, backend.requests().size());
            },
            [this] { return exiting(); }, [this] { ++dnsChecks; }, [this] { return noticeAllowed; },
            [this] { return routeCheckAllowed; }, [this] { ++adapterChecks; }, [this] { ++routeRemovals; },
            [this](ApiId id) {
                askedRetryNow.push_back(id);
                return retryNow();
            });
    }

    // The reply to the last of these requests is returned without a wait: with 8, waits are
    // recorded for requests 1 to 7.
    void exitAfterRequests(size_t count)
    {
        exiting = [this, count] { return backend.requests().size() >= count; };
    }

    std::map<size_t, int> waited;
    std::function<void()> onSleep;
    // The code and number of a notice, and the requests seen by then.
    std::vector<std::tuple<int, int64_t, size_t>> notices;
    std::function<bool()> exiting = [] { return false; };
    std::function<bool()> retryNow = [] { return false; };
    std::vector<ApiId> askedRetryNow;
    bool noticeAllowed = true;
    bool routeCheckAllowed = true;
    int dnsChecks = 0;
    int adapterChecks = 0;
    int routeRemovals = 0;
};

TEST_F(CallApi, NoRetryRequestIsSentOnceWhateverTheReply)
{
    for (const TestBackend::Reply& reply :
         {TestBackend::Reply{404}, TestBackend::Reply{500}, TestBackend::Reply{429, "", {{"Retry-After", "9"}}}}) {
        backend.clearRequests();
        waited.clear();
        backend.route("GET", "/v2/agent/home", reply);
        // Notices and interruptible waits are switched on to show that setNoRetry overrides them.
        // Without it a 500 would cost a wait of 13 seconds.
        const ApiResponse result = run(false, false, true, true, ApiRequest("https://%s/v2/agent/home", Home).setNoRetry());
        EXPECT_EQ(result.getCode(), reply.status);
        EXPECT_EQ(backend.requests().size(), 1u);
        EXPECT_TRUE(waited.empty());
    }
}

TEST_F(CallApi, UnauthorizedAndSuccessAreFinal)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{401, "no"});
    EXPECT_EQ(run().getCode(), 401);
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200});
    EXPECT_EQ(run().getCode(), 200);
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_TRUE(waited.empty());
}

TEST_F(CallApi, EmptySuccessIsRetriedWhenAsked)
{
    backend.route("GET", "/v2/agent/home", std::vector<TestBackend::Reply>{{200}, {200, "doc"}});
    const ApiResponse result = run(false, true);
    EXPECT_EQ(result.getBody(), "doc");
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13)));
}

// A 500 is not asked again: the wait follows the only request, so the caller gets the error 13
// seconds later.
TEST_F(CallApi, ServerErrorWaitsOnceAndReturnsIt)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{500, "down"});
    ::ConsoleLogCapture captured;
    const ApiResponse result = run();
    EXPECT_EQ(result.getCode(), 500);
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13)));
    EXPECT_TRUE(captured.contains("Home api failed and returneddown:500 waiting 13 seconds then returning response."));
}

// The table gives two attempts at 10 seconds, two at 20, and 30 from the fifth on, with the fixed
// 3 added to each wait.
TEST_F(CallApi, WaitsAndTimeoutsFollowTheTableUntilExit)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{404});
    exitAfterRequests(8);
    ::ConsoleLogCapture captured;
    EXPECT_EQ(run().getCode(), 404);
    EXPECT_EQ(backend.requests().size(), 8u);
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13), Pair(2u, 13), Pair(3u, 23), Pair(4u, 23), Pair(5u, 33), Pair(6u, 33),
                                    Pair(7u, 33)));
    const std::string& log = captured.text();
    EXPECT_EQ(occurrences(log, "trying again in 13 seconds. Timeout milliseconds:10000"), 2u);
    EXPECT_EQ(occurrences(log, "trying again in 23 seconds. Timeout milliseconds:20000"), 2u);
    EXPECT_EQ(occurrences(log, "trying again in 33 seconds. Timeout milliseconds:30000"), 3u);
}

TEST_F(CallApi, LongFailureTellsTheFrontEndsAndChecksRoutes)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{404});
    exitAfterRequests(7);
    run(true, false, true);
    // Passes 5 and 6 (attempt index 4 and 5) end in a retry after a notice.
    EXPECT_THAT(notices, ElementsAre(std::make_tuple(13, 33, 5u), std::make_tuple(13, 33, 6u)));
    EXPECT_EQ(adapterChecks, 6);
    EXPECT_EQ(routeRemovals, 6);
    EXPECT_EQ(dnsChecks, 0);

    backend.clearRequests();
    notices.clear();
    noticeAllowed = false;
    routeCheckAllowed = false;
    // clearRequests restarts the count that the exit hook reads, so this run makes seven attempts
    // again. The adapter counter is not reset; staying at 6 shows that no further check ran.
    run(true, false, true);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(adapterChecks, 6);
}

TEST_F(CallApi, RetryAfterOfARepeatedAttemptIsAddedOnce)
{
    backend.route("GET", "/v2/agent/home",
                  std::vector<TestBackend::Reply>{{404}, {404}, {429, "", {{"Retry-After", "17"}}}, {200, "ok"}});
    ::ConsoleLogCapture captured;
    EXPECT_EQ(run(false, false, true).getBody(), "ok");
    // The 23 in the notice is its code, not a wait. The 40 is the table's 23 for the third attempt
    // plus the 17 of Retry-After, while the timeout stays at 20000.
    EXPECT_THAT(notices, ElementsAre(std::make_tuple(23, 40, 3u)));
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13), Pair(2u, 13), Pair(3u, 40)));
    EXPECT_TRUE(captured.contains("Retry-After is 17 notifying gui"));
    EXPECT_TRUE(captured.contains("Trying Home again in 40 seconds. Timeout milliseconds:20000"));
}

// Retry-After has no effect on the first attempt: the wait is the table's 13, not 30, and no
// notice is sent.
TEST_F(CallApi, FirstReplyOf429IsAnOrdinaryFailure)
{
    backend.route("GET", "/v2/agent/home",
                  std::vector<TestBackend::Reply>{{429, "", {{"Retry-After", "17"}}}, {200, "ok"}});
    EXPECT_EQ(run(false, false, true).getBody(), "ok");
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13)));
    EXPECT_TRUE(notices.empty());
}

TEST_F(CallApi, HugeRetryAfterIsCappedAndShutdownEndsTheWait)
{
    backend.route("GET", "/v2/agent/home",
                  std::vector<TestBackend::Reply>{{404}, {429, "", {{"Retry-After", "86400"}}}});
    bool shuttingDown = false;
    exiting = [&] { return shuttingDown; };
    onSleep = [&] {
        // The exit hook is asked during the wait as well, so the run stops at the fifth second and
        // returns the 429 without a third request.
        if (waited[2] == 5)
            shuttingDown = true;
    };
    EXPECT_EQ(run(false, false, true).getCode(), 429);
    EXPECT_THAT(notices, ElementsAre(std::make_tuple(23, 13 + KYVAPIs::kMaxRetryAfterSeconds, 2u)));
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13), Pair(2u, 5)));
    EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(CallApi, RetryNowCutsTheWaitShortAndRestartsTheTable)
{
    backend.route("GET", "/v2/agent/home", std::vector<TestBackend::Reply>{{404}, {404}, {404}, {404}, {200}});
    // The request count limits this to the third wait. waited[3] stays at 2 afterwards and would
    // otherwise cut the fourth wait short too.
    retryNow = [this] { return backend.requests().size() == 3 && waited[3] == 2; };
    ::ConsoleLogCapture captured;
    EXPECT_EQ(run(false, false, false, true).getCode(), 200);
    // The third wait was planned as 23 seconds and cut after 2. The table then starts again, so
    // the fourth is 13 and not 23, while the log still names the planned 23 once.
    EXPECT_THAT(waited, ElementsAre(Pair(1u, 13), Pair(2u, 13), Pair(3u, 2), Pair(4u, 13)));
    const std::string& log = captured.text();
    EXPECT_EQ(occurrences(log, "trying again in 13 seconds. Timeout milliseconds:10000"), 3u);
    EXPECT_EQ(occurrences(log, "trying again in 23 seconds. Timeout milliseconds:20000"), 1u);
    EXPECT_FALSE(askedRetryNow.empty());
    for (ApiId id : askedRetryNow)
        EXPECT_EQ(id, Home);
}

TEST_F(CallApi, OrdinaryWaitsDoNotAskForRetryNowUnlessInterruptible)
{
    backend.route("GET", "/v2/agent/home", std::vector<TestBackend::Reply>{{404}, {200}});
    run();
    EXPECT_TRUE(askedRetryNow.empty());
}

TEST_F(CallApi, WaitForRetryMovesTheAttemptIndex)
{
    struct Case {
        uint32_t attempt;
        int64_t seconds;
        bool interruptible;
        bool retry;
        uint32_t after;
        int sleeps;
    };
    // The index goes from 6 to 7 and then stays at 7. A negative wait does not sleep but still
    // moves the index. An accepted retry sets it to 0 before the first second, while the first
    // row's is never asked for because its wait is not interruptible.
    const Case cases[] = {
        {0, 3, false, true, 1, 3}, {6, 0, false, false, 7, 0}, {7, 2, false, false, 7, 2},
        {3, -4, false, false, 4, 0}, {5, 10, true, true, 0, 0}, {2, 2, true, false, 3, 2},
    };
    for (const Case& c : cases) {
        waited.clear();
        uint32_t attempt = c.attempt;
        KYVAPIs::waitForRetry(Home, attempt, c.seconds, [&](ApiId) { return c.retry; }, c.interruptible);
        EXPECT_EQ(attempt, c.after) << c.attempt << " " << c.seconds;
        EXPECT_EQ(waited[0], c.sleeps) << c.attempt << " " << c.seconds;
    }
}

} // namespace
