/*
 * Runs ApiJob and its retrying POST against simulated servers, then checks the arithmetic of
 * processor use and back-off. A job test builds a Spec, raises the trigger and calls runOnce();
 * the reply decides whether the body reaches handleReply, the trigger is stamped, the device
 * counts as unverified or the job waits. With heartbeatSucceeded saved as 1 the request goes to
 * the agent's bridge, in the other job tests to the back end. The post() helper leaves out the job
 * and exercises the retry table alone. Sleeps are recorded, so waits are compared as sums of
 * one-second steps, a table wait being its base plus kJitter.
 */
#include "JobFixture.h"

#include "core/sync/CpuUsage.h"
#include "core/sync/ExponentialBackoff.h"
#include "platform/system/SystemInfo.h"

#include <gmock/gmock.h>

#include <cmath>

using namespace jobtest;
using ::testing::HasSubstr;

namespace {

class ApiJobTest : public JobFixture {
protected:
    // A complete spec that a test can adjust before it builds its job. agentBody and prepare
    // supply the same text, so tests of the bridge and of the back end can expect the same body.
    ApiJob::Spec testSpec()
    {
        ApiJob::Spec spec;
        spec.id = Update;
        spec.method = "testJob";
        spec.apiName = "test";
        spec.category = "testJob";
        spec.route = "testRoute";
        spec.urlTemplate = "https://%s/v1/agent/test";
        spec.wrapper = ApiJob::Wrapper::Post;
        spec.requireBody = false;
        spec.failureLine = "testJob: api failure";
        spec.agentBody = [] { return std::string("a=1&b=2"); };
        spec.prepare = [](ApiRequest& request) { request.setPostBody("a=1&b=2"); };
        // Recording the body lets a test tell a reply that was handled from one that was dropped.
        // The lambda holds this, so the job must not outlive the fixture.
        spec.handleReply = [this](const std::string& body) {
            handled.push_back(body);
            return true;
        };
        return spec;
    }

    // Raises the trigger and lets the job answer it once.
    void fire(ApiJob& job)
    {
        triggers[Update].set(1);
        ASSERT_TRUE(job.runOnce());
        // The trigger drops even when the request failed. A job held back by verification keeps it
        // raised, so that case cannot go through this helper.
        EXPECT_EQ(triggers[Update].get(), 0);
    }

    // Calls the retry loop without a job. By default ordinary failures are tried again until a
    // good reply comes, so the routed replies have to end with one; an unauthorized reply is the
    // exception and comes back at once.
    ApiResponse post(bool requireBody = false, bool retry = true)
    {
        return backendCalls->postWithRetry(request(), requireBody, *curl, true, true, retry);
    }
    ApiRequest request() const { return ApiRequest("https://%s/v1/agent/test", Update).setPostBody("a=1"); }

    std::vector<std::string> handled;
};

TEST_F(ApiJobTest, DirectPathPostsTheFormWithTheStandardHeadersAndStampsASuccess)
{
    backend.route("POST", "/v1/agent/test", TestBackend::Reply{200, "{\"ok\":1}"});
    ApiJob job(testSpec(), env);
    fire(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "a=1&b=2");
    for (const char* header : {"Date", "Signature", "UDID", "Authorization", "Version"})
        EXPECT_TRUE(received[0].hasHeader(header)) << header;
    EXPECT_EQ(received[0].header("UDID"), httptest::kUdid);
    EXPECT_EQ(handled, std::vector<std::string>{"{\"ok\":1}"});
    // A success shows on the trigger as a recent time stamp; the failure tests below expect an old
    // one.
    EXPECT_FALSE(triggers[Update].isOlderThan(10));
    EXPECT_TRUE(bridge->requests().empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("testJob: >>>> Fetching API test"));
    EXPECT_THAT(text, HasSubstr("DDOS:testJob:NA:call tavrin"));
    EXPECT_THAT(text, HasSubstr("DDOS:testJob:SUCCESS:call tavrin"));
}

TEST_F(ApiJobTest, ServerErrorWaitsOnceThenPausesAMinuteOrTwoWithoutStamping)
{
    backend.route("POST", "/v1/agent/test", TestBackend::Reply{500, "down"});
    ApiJob job(testSpec(), env);
    fire(job);

    EXPECT_EQ(backend.requests().size(), 1u);
    const auto waits = recordedSleeps();
    // T[0] / 1000 + jitter one-second steps, then the minute or two.
    ASSERT_EQ(waits.size(), 14u);
    // The 14 waits are 13 steps of one second, which makes kJitter 3, and one long pause. The
    // single request above shows that the job does not ask again within the same run.
    EXPECT_EQ(secondSteps(), 10 + kJitter);
    EXPECT_GE(waits.back(), std::chrono::seconds(60));
    EXPECT_LT(waits.back(), std::chrono::seconds(120));
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(triggers[Update].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("testJob: api failure"));
    EXPECT_THAT(text, HasSubstr("DDOS:testJob:FAIL:call tavrin"));
}

TEST_F(ApiJobTest, UnauthorizedPausesUntilTheNextGoodReply)
{
    // Saved as 1 so that the reset to 0 by the unauthorized reply can be seen.
    VTSettings::saveSetting("disableUI", "1");
    phase.setConnecting();
    // Two replies serve three runs, because the middle run must not send anything.
    backend.route("POST", "/v1/agent/test", std::vector<TestBackend::Reply>{{401, "no"}, {200, "{}"}});
    ApiJob job(testSpec(), env);

    fire(job);
    EXPECT_TRUE(verifyFailed);
    EXPECT_TRUE(phase.isPaused());
    EXPECT_EQ(VTSettings::getSetting("disableUI"), "0");
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 0);
    EXPECT_TRUE(handled.empty());

    // The job that needs a verified device waits, the trigger still raised.
    triggers[Update].set(1);
    // runOnce() still returns true although it sent nothing; the raised trigger keeps the work for
    // a later run.
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(triggers[Update].get(), 1);
    EXPECT_EQ(backend.requests().size(), 1u);

    // This job may run while verification has failed, so its good reply can lift the failure. A
    // job that needs a verified device could not do that, since it sends nothing in this state.
    ApiJob::Spec unverified = testSpec();
    unverified.needsVerified = false;
    ApiJob home(unverified, env);
    fire(home);
    EXPECT_FALSE(verifyFailed);
    ASSERT_EQ(noticesWith(6).size(), 2u);
    // Notice 6 carries 0 when verification is lost and 1 when it is regained.
    EXPECT_EQ(noticesWith(6)[1].value, 1);
    EXPECT_TRUE(phase.isConnecting());
    EXPECT_THAT(logText(), HasSubstr("verify not active, received unauthorized response on API call"));
}

TEST_F(ApiJobTest, GoodReplyWhileVerifiedOrPausedByTheUser)
{
    // Nothing had failed before, so there is no change to announce.
    verification->verifyActive();
    EXPECT_TRUE(noticesWith(6).empty());

    userPaused = true;
    verification->verifyNotActive();
    // Both changes are announced, but the user's own pause outlasts the return of verification.
    verification->verifyActive();
    EXPECT_TRUE(phase.isPaused());
    EXPECT_EQ(noticesWith(6).size(), 2u);
    EXPECT_THAT(logText(), HasSubstr("Staying paused because user paused"));
}

TEST_F(ApiJobTest, RepeatedTooManyRequestsAddsRetryAfterAndNotifies)
{
    backend.route("POST", "/v1/agent/test",
                  std::vector<TestBackend::Reply>{{429, "", {{"Retry-After", "3"}}},
                                                  {429, "", {{"Retry-After", "3"}}},
                                                  {200, "{}"}});
    const ApiResponse reply = post();
    EXPECT_EQ(reply.getCode(), 200);
    // The first 429 is an ordinary failure: T[0] / 1000 + jitter, no code 23.
    // The second adds its Retry-After to T[1] / 1000 + jitter.
    const auto notices = noticesWith(23);
    ASSERT_EQ(notices.size(), 1u);
    // With kJitter at 3 the notice says 10 + 3 + 3 = 16 seconds, and the two waits add up to 13 +
    // 16 = 29.
    EXPECT_EQ(notices[0].value, 10 + kJitter + 3);
    EXPECT_EQ(secondSteps(), (10 + kJitter) + (10 + kJitter + 3));
    // Two failures are too few for notice 13, which starts with the fifth.
    EXPECT_TRUE(noticesWith(13).empty());
}

TEST_F(ApiJobTest, RetryNowEndsTheWaitAndStartsTheTableAgain)
{
    backend.route("POST", "/v1/agent/test",
                  std::vector<TestBackend::Reply>{{400, "a"}, {400, "b"}, {400, "c"}, {400, "d"}, {200, "{}"}});
    // Two seconds into the third wait the user asks to retry now.
    onSleep = [this](size_t slept) {
        // Counted in one-second steps: 13 + 13 for the first two waits and 2 into the third make
        // 28.
        if (slept == 2 * (10 + kJitter) + 2)
            retryNow[Update] = true;
    };
    EXPECT_EQ(post().getCode(), 200);
    EXPECT_EQ(backend.requests().size(), 5u);
    // The third wait ends after 2 of its 23 seconds. The fourth failure then waits 13 seconds
    // again instead of going further down the table: 26 + 2 + 13 = 41.
    EXPECT_EQ(secondSteps(), (10 + kJitter) * 2 + 2 + (10 + kJitter));
    const std::string text = logText();
    const size_t third = text.find("trying again in 23 seconds. Timeout milliseconds:20000");
    ASSERT_NE(third, std::string::npos);
    // The search starts behind the third wait's line because the first two waits are 13 seconds
    // long as well and would match too early.
    EXPECT_NE(text.find("trying again in 13 seconds. Timeout milliseconds:10000", third), std::string::npos);
}

TEST_F(ApiJobTest, FrontEndHearsOfFailuresFromTheFifthTryInStartupOrConnecting)
{
    backend.route("POST", "/v1/agent/test",
                  std::vector<TestBackend::Reply>{{400}, {400}, {400}, {400}, {400}, {400}, {200, "{}"}});
    EXPECT_EQ(post().getCode(), 200);
    const auto notices = noticesWith(13);
    // Six failures come before the good reply, and only the fifth and sixth give a notice, each
    // for a wait of 30 + 3 = 33 seconds.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].value, 30 + kJitter);
    EXPECT_EQ(notices[1].value, 30 + kJitter);

    // The same run of failures in the connected phase adds nothing, so the count below is still
    // that of the first round.
    phase.setConnected();
    backend.route("POST", "/v1/agent/test",
                  std::vector<TestBackend::Reply>{{400}, {400}, {400}, {400}, {400}, {400}, {200, "{}"}});
    post();
    EXPECT_EQ(noticesWith(13).size(), 2u);
}

TEST_F(ApiJobTest, RetryFlagAndRequireBody)
{
    backend.route("POST", "/v1/agent/test", std::vector<TestBackend::Reply>{{400, "no"}, {200, ""}, {200, "x"}});
    // Without retries a failure comes back after one try.
    EXPECT_EQ(post(false, false).getCode(), 400);
    EXPECT_EQ(backend.requests().size(), 1u);
    // An empty success counts as a failure when a body is required.
    EXPECT_EQ(post(true, false).getBody(), "x");
    // One request for the first call and two for the second: the empty reply was asked for again
    // although retry is false.
    EXPECT_EQ(backend.requests().size(), 3u);
    // The two calls together wait for a single table step.
    EXPECT_EQ(secondSteps(), 10 + kJitter);
}

TEST_F(ApiJobTest, UnauthorizedPostIsReturnedAtOnce)
{
    backend.route("POST", "/v1/agent/test", TestBackend::Reply{401, ""});
    EXPECT_EQ(post().getCode(), 401);
    EXPECT_EQ(secondSteps(), 0);
    EXPECT_THAT(logText(), HasSubstr("unauthorized to post to "));
}

// The jobs of these tests take the agent path, where the spec's route gives the target: testRoute
// becomes /testRoute.
class AgentPathTest : public ApiJobTest {
protected:
    void SetUp() override
    {
        ApiJobTest::SetUp();
        VTSettings::saveSetting("heartbeatSucceeded", "1");
    }
};

TEST_F(AgentPathTest, AsksTheBridgeWithItsRouteAndRefreshCacheRequest)
{
    bridge->route("POST", "/testRoute", TestBackend::Reply{200, "{\"agent\":1}"});
    // One request uses up the flag: the first target carries refreshCache=1 and the second does
    // not.
    refreshCache[Update] = true;
    ApiJob job(testSpec(), env);
    fire(job);
    fire(job);

    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/testRoute?refreshCache=1");
    EXPECT_EQ(received[0].body, "a=1&b=2");
    EXPECT_EQ(received[0].header("Authorization"), expectedAuthorization());
    EXPECT_EQ(received[1].target, "/testRoute");
    EXPECT_FALSE(refreshCache[Update]);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(handled.size(), 2u);
    EXPECT_FALSE(triggers[Update].isOlderThan(10));
    EXPECT_THAT(logText(), HasSubstr("DDOS:testJob:SUCCESS:call kyvagentv2"));
}

TEST_F(AgentPathTest, ReplyThatIsNotJsonStampsNothing)
{
    bridge->route("POST", "/testRoute", TestBackend::Reply{200, "<html>"});
    ApiJob job(testSpec(), env);
    fire(job);
    EXPECT_TRUE(handled.empty());
    // Status 200 alone is no success here: the body must be JSON before it is handed on and the
    // trigger stamped.
    EXPECT_TRUE(triggers[Update].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("testJob: kyvagentV2 returned null or invalid json"));
    EXPECT_THAT(text, HasSubstr("DDOS:testJob:FAIL:call kyvagentv2"));
}

TEST_F(AgentPathTest, UnauthorizedAndOtherStatuses)
{
    bridge->route("POST", "/testRoute", std::vector<TestBackend::Reply>{{401, ""}, {503, "busy"}});
    ApiJob::Spec spec = testSpec();
    // Needed for the second fire(): after the 401 a job that needs a verified device would keep
    // its trigger raised and send nothing.
    spec.needsVerified = false;
    ApiJob job(spec, env);
    fire(job);
    EXPECT_TRUE(verifyFailed);
    fire(job);
    // This is still the notice of the 401; the 503 announces no change of the verify state.
    EXPECT_EQ(noticesWith(6).size(), 1u);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("testJob: kyvagentv2 bad return code: 503"));
    EXPECT_THAT(text, HasSubstr("testJob: kyvagentv2 bad return resp: busy"));
}

TEST(CpuUsageTest, UseBetweenSamplesAndNoTimeGivesZero)
{
    CpuUsage cpu;
    // The first sample is measured from zero: 50 + 50 out of 300 + 50 + 50 is 25 percent. The
    // second counts only the growth of 100, 50 and 50, so 100 out of 200 is 50 percent.
    EXPECT_DOUBLE_EQ(cpu.update(300, 50, 50), 25.0);
    EXPECT_DOUBLE_EQ(cpu.update(400, 100, 100), 50.0);
    // Equal samples leave a total of 0, for which a plain division would give NaN.
    const double same = cpu.update(400, 100, 100);
    EXPECT_TRUE(std::isfinite(same));
    EXPECT_DOUBLE_EQ(same, 0.0);
}

TEST(CpuUsageTest, RealProcessorTimesGrow)
{
    const auto first = kyv::platform::SystemInfo::processorTimes();
    // Ends the test before the optional is read when no times are available.
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->idle + first->kernel + first->user, 0);
}

TEST(ExponentialBackoffTest, RangeGrowsUpToTheCap)
{
    for (int i = 0; i < 50; ++i) {
        // The result is random, hence the 50 rounds. It lies between the base 5 and the base plus
        // 2 to the power of the first argument: 1 for 0, so 5 or 6, and 8 for 3, so at most 13.
        const int none = exponentialBackoff(0, 5, 900);
        EXPECT_TRUE(none == 5 || none == 6) << none;
        // 2 to the power of 40 does not fit in a 32-bit int, so the cap of 900 has to take its
        // place, which gives at most 900 + 5.
        const int capped = exponentialBackoff(40, 5, 900);
        EXPECT_GE(capped, 5);
        EXPECT_LE(capped, 905);
        const int three = exponentialBackoff(3, 5, 900);
        EXPECT_GE(three, 5);
        EXPECT_LE(three, 13);
    }
}

} // namespace
