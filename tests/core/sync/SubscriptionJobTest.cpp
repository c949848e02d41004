/*
 * Feeds the subscription job scripted replies and checks what each one does to the state it shares
 * with the rest of the core. The job works on the fixture's own flags, phase and triggers, while
 * its hooks record side effects as named strings, so a test can both prepare and inspect
 * everything from outside. Each pass arms the trigger and runs the job once on the calling thread.
 * Replies are used up in order, one per pass, and recorded effects and notices pile up over a
 * test, so the order of passes and checks matters.
 */
#include "PolicyFixture.h"

#include "core/sync/ExponentialBackoff.h"
#include "core/sync/SubscriptionJob.h"

#include <gmock/gmock.h>

#include <fstream>

using namespace jobtest;
using kyv::platform::WinPath;
using ::testing::HasSubstr;

namespace {

class SubscriptionJobTest : public PolicyFixture {
protected:
    SubscriptionJob makeJob()
    {
        // The flags and the phase are bound by reference: the job changes the fixture's variables,
        // and a value that a test sets between two passes is what the next pass starts from.
        SubscriptionJob::Members members{saseEnabled, lztDisabledBySubscription, servicesFromHome, stateChanged, phase};
        SubscriptionJob::Hooks hooks;
        // Storing and reading the document take the same mutex, and reading returns a copy, so no
        // caller holds the text after the lock is released. The hooks capture this, so the job
        // must not outlive the fixture.
        hooks.storeDocument = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            document = text;
        };
        hooks.document = [this] {
            std::lock_guard lock(mutex);
            return document;
        };
        hooks.persist = [this](const std::string& text) { settingsDb->setSetting("subscription", text); };
        hooks.notify = [this](int code, int64_t value, const char* text) { notice(code, value, text); };
        // Read at the time of the call, so a test can change userPaused after the job has been
        // made.
        hooks.shouldBePaused = [this] { return userPaused; };
        hooks.stopWatchingNetworkEvents = [this] { effect("stopWatching"); };
        hooks.clearPauseUntil = [this] { effect("clearPauseUntil"); };
        hooks.disconnect = [this] { effect("disconnect"); };
        hooks.wakePhaseWait = [this] { effect("wakePhaseWait"); };
        hooks.lztPausedByUser = [] { return false; };
        hooks.setLzt = [this](bool on) { effect(on ? "lzt on" : "lzt off"); };
        hooks.clearLztPause = [this] { effect("clearLztPause"); };
        hooks.backoff = [](int retries) { return exponentialBackoff(retries, 5, 900); };
        return SubscriptionJob(env, members, hooks);
    }
    // Sets the trigger itself, so a value of 0 afterwards shows that the job consumed it and a
    // value of 1 that the job wants another fetch. The assertion leaves only this helper; the test
    // goes on after a failure.
    void pass(SubscriptionJob& job)
    {
        triggers[Subscription].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    static std::string profile() { return WinPath::toHost(SubscriptionJob::kOvpnProfile).string(); }
    // Only the file's existence matters to the tests. The temporary stream closes at the end of
    // the statement, so the file is complete before the job runs.
    void writeProfile() { std::ofstream(profile()) << "client\n"; }

    std::atomic<bool> lztDisabledBySubscription{false};
    std::string document;
};

TEST_F(SubscriptionJobTest, SaseOffWhileConnectedPausesAndSaseOnConnectsAgain)
{
    phase.setConnected();
    writeProfile();
    // Typographic quotes in a text are cleaned before anything else.
    const std::string sent = "{\"sase\":false,\"lzt\":true,\"services\":{},\"plan\":\"\xE2\x80\x9CTeams\xE2\x80\x9D\"}";
    backend.route("GET", "/v1/agent/subscription",
                  std::vector<TestBackend::Reply>{{200, sent}, {200, R"({"sase":true,"lzt":false})"}});
    SubscriptionJob job = makeJob();
    pass(job);

    EXPECT_FALSE(saseEnabled);
    EXPECT_EQ(phase.getPhase(), Paused);
    EXPECT_TRUE(stateChanged);
    ASSERT_EQ(noticesWith(8).size(), 1u);
    EXPECT_EQ(noticesWith(8)[0].value, 0);
    EXPECT_TRUE(hadEffect("disconnect"));
    EXPECT_TRUE(hadEffect("clearPauseUntil"));
    EXPECT_FALSE(std::filesystem::exists(profile()));
    // Each three-byte curly quote becomes a backslash and a plain quote. The backslash keeps the
    // text valid JSON: "plan" is still one string, now with plain quotes inside it.
    const std::string cleaned = "{\"sase\":false,\"lzt\":true,\"services\":{},\"plan\":\"\\\"Teams\\\"\"}";
    EXPECT_EQ(storedSetting("subscription"), cleaned);
    ASSERT_EQ(noticesWith(31).size(), 1u);
    EXPECT_EQ(noticesWith(31)[0].text, cleaned);
    // "services" as an object: the subscription decides the services.
    EXPECT_FALSE(servicesFromHome);
    EXPECT_EQ(triggers[Subscription].get(), 0);
    EXPECT_FALSE(triggers[Subscription].isOlderThan(10));

    // The second reply turns sase on again and has no "services" member, so servicesFromHome goes
    // back to true.
    pass(job);
    EXPECT_TRUE(saseEnabled);
    EXPECT_EQ(phase.getPhase(), Connecting);
    EXPECT_TRUE(servicesFromHome);
    // "lzt" false: enforcement off and the job's stamp set, so it waits a full poll time.
    EXPECT_TRUE(lztDisabledBySubscription);
    EXPECT_TRUE(hadEffect("lzt off"));
    EXPECT_TRUE(hadEffect("clearLztPause"));
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_FALSE(triggers[LanZeroTrust].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Pausing core because saseEnabled false"));
    EXPECT_THAT(text, HasSubstr("Resuming vpn connectiong beceause saseEnabled is true"));
}

// The reply switches saseEnabled on in both passes, but the phase leaves Paused only when the user
// has not paused as well. The two reasons for a pause are thus independent, and lifting one does
// not lift the other.
TEST_F(SubscriptionJobTest, AResumeCutsThePausedPhasesWaitShortUnlessTheUserPaused)
{
    phase.setPaused();
    backend.route("GET", "/v1/agent/subscription",
                  std::vector<TestBackend::Reply>{{200, R"({"sase":true})"}, {200, R"({"sase":true})"}});
    SubscriptionJob job = makeJob();
    saseEnabled = false;
    userPaused = true;
    pass(job);
    EXPECT_TRUE(saseEnabled);
    EXPECT_EQ(phase.getPhase(), Paused);
    EXPECT_FALSE(hadEffect("wakePhaseWait"));

    // Put back to false so that the second, identical reply is once more a change from off to on.
    saseEnabled = false;
    userPaused = false;
    pass(job);
    EXPECT_EQ(phase.getPhase(), Connecting);
    EXPECT_TRUE(hadEffect("wakePhaseWait"));
}

// A missing "sase" is not the same as an explicit false: the flag goes off and the profile is
// deleted, but the phase stays Connected and nothing is disconnected. "lzt" true raises the
// LanZeroTrust trigger together with its refreshCache flag.
TEST_F(SubscriptionJobTest, LztTrueFetchesLanZeroTrustAndAMissingSaseOnlyStoresFalse)
{
    phase.setConnected();
    writeProfile();
    backend.route("GET", "/v1/agent/subscription", TestBackend::Reply{200, R"({"lzt":true})"});
    SubscriptionJob job = makeJob();
    pass(job);
    EXPECT_FALSE(saseEnabled);
    EXPECT_EQ(phase.getPhase(), Connected);
    EXPECT_FALSE(hadEffect("disconnect"));
    EXPECT_FALSE(std::filesystem::exists(profile()));
    EXPECT_EQ(triggers[LanZeroTrust].get(), 1);
    EXPECT_TRUE(refreshCache[LanZeroTrust]);
    EXPECT_FALSE(lztDisabledBySubscription);
}

TEST_F(SubscriptionJobTest, AReplyThatIsNotJsonIsFetchedAgainAfterTheBackoff)
{
    backend.route("GET", "/v1/agent/subscription",
                  std::vector<TestBackend::Reply>{{200, "oops"}, {200, "oops"}, {200, "oops"}, {200, "{\"sase\":true}"}});
    SubscriptionJob job = makeJob();
    for (int i = 0; i < 3; ++i) {
        pass(job);
        // Still 1 after the pass, so the next round fetches again without outside help. After the
        // valid fourth reply it is 0.
        EXPECT_EQ(triggers[Subscription].get(), 1);
    }
    pass(job);
    EXPECT_EQ(triggers[Subscription].get(), 0);
    const auto sleeps = recordedSleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    // The upper limits are 5 seconds plus 1, 2 and 4, for waits that may grow with each failure.
    // The lower limit stays at 5, so the check accepts any value in the range, such as 5 to 9
    // seconds for the third wait.
    const int64_t limits[] = {6, 7, 9};
    for (size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_GE(sleeps[i], std::chrono::seconds(5)) << i;
        EXPECT_LE(sleeps[i], std::chrono::seconds(limits[i])) << i;
    }
    EXPECT_EQ(storedSetting("subscription"), "{\"sase\":true}");
    EXPECT_EQ(count(logText(), "Invalid json from subscription api, trying again after backoff"), 3u);
}

// With heartbeatSucceeded set, the job posts to the bridge instead of getting from the back end.
// Unlike a bad direct reply, a bad bridge reply clears the trigger and causes no sleep.
TEST_F(SubscriptionJobTest, TheBridgeReplyIsAppliedAndItsFailuresAreNotRetried)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/subscription",
                  std::vector<TestBackend::Reply>{{200, R"({"sase":true,"lzt":true,"services":{"elastic_agent":true}})"},
                                                  {200, "<html>"},
                                                  {503, "busy"}});
    SubscriptionJob job = makeJob();
    for (int i = 0; i < 3; ++i) {
        pass(job);
        EXPECT_EQ(triggers[Subscription].get(), 0) << i;
    }
    // One notice for three passes: the HTML page and the 503 publish nothing, and they leave
    // servicesFromHome as the first reply set it.
    EXPECT_EQ(noticesWith(31).size(), 1u);
    EXPECT_FALSE(servicesFromHome);
    EXPECT_TRUE(recordedSleeps().empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("getSubscription: kyvagentV2 returned null or invalid json"));
    EXPECT_THAT(text, HasSubstr("getSubscription: kyvagentv2 bad return code: 503"));
}

} // namespace
