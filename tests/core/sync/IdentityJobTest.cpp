/*
 * Runs an IdentityJob pass by pass against a scripted back end and checks what the identity reply
 * does to shared state: the auth level, the start-paused flag, the reauthentication timer, notices
 * and triggers. The job is built over the fixture's own fields, so the effect of a pass can be
 * read from them directly, and time moves when a test advances fakeNow. A pass raises the trigger,
 * runs the job once and leaves the checks on the result to the test. Sign-out runs the same way
 * and hands over to the identity request by raising that request's trigger. The final test covers
 * the UTC parser alone.
 */
#include "PolicyFixture.h"

#include "core/sync/IdentityJob.h"

#include <gmock/gmock.h>

using namespace jobtest;
using ::testing::HasSubstr;

namespace {

// "%Y-%m-%dT%TZ" of a UTC time.
std::string utcText(int64_t seconds)
{
    const time_t value = static_cast<time_t>(seconds);
    std::tm parts{};
    gmtime_r(&value, &parts);
    // The text takes 20 characters and a terminator, so 32 bytes hold it.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Owns the state the job reads and writes, so a job from makeJob must not outlive the fixture.
class IdentityJobTest : public PolicyFixture {
protected:
    IdentityJob makeJob()
    {
        // The mutex and the atomics cannot be copied, so the job works on the fixture's fields
        // themselves. The list is positional: swapping two flags of the same type would still
        // compile.
        IdentityJob::Members members{hasIdentityProvider, vpnLogout, authLevel, emailMutex, email,
                                     ssoExpiry, startPaused, startPausedKnown, ssoEnabled};
        IdentityJob::Hooks hooks;
        hooks.pausedUntilRestart = [this] { return pausedUntilRestart.load(); };
        // Takes emailMutex, which is not recursive, so the job has to call this hook without
        // holding it.
        hooks.sendIdentityStatus = [this] {
            // What the status sender reads at that moment.
            std::lock_guard lock(emailMutex);
            notice(26, hasIdentityProvider ? 1 : 0, nullptr);
            notice(27, authLevel, email.c_str());
            notice(25, startPaused ? 1 : 0, nullptr);
        };
        hooks.now = [] { return fakeNow.load(); };
        return IdentityJob(env, members, *timer, hooks);
    }
    // An id other than Identity runs the sign-out pass. ASSERT_TRUE leaves just this helper, so
    // after a failed pass the test still goes on to its own checks.
    void pass(IdentityJob& job, ApiId id = Identity)
    {
        triggers[id].set(1);
        ASSERT_TRUE(id == Identity ? job.runOnce() : job.runLogoutOnce());
    }
    static std::string reply(int level, const std::string& expires, int policy)
    {
        return R"({"has_identity_provider":true,"vpn_logout":false,"auth_level":)" + std::to_string(level) + R"(,"email":"ana@acme.example","expires":")" + expires + R"(","traffic_policy_id":)" + std::to_string(policy) + "}";
    }

    // vpnLogout starts true while reply() carries false, so a pass that ignored the field would be
    // noticed.
    std::atomic<bool> hasIdentityProvider{false}, vpnLogout{true}, startPaused{false}, startPausedKnown{false},
        pausedUntilRestart{false};
    std::atomic<int32_t> authLevel{0};
    std::mutex emailMutex;
    std::string email;
};

TEST_F(IdentityJobTest, ASignOnAboutToExpireAsksForMfaOnceFiveMinutesBefore)
{
    ssoEnabled = true;
    // SetUp does not put fakeNow back between tests, so the expiry is taken relative to its
    // current value. With the expiry 600 s ahead, the MFA request falls due at +300: +299 is too
    // early and +301 is past it.
    const int64_t expiry = fakeNow + 600;
    backend.route("GET", "/v1/agent/identity", TestBackend::Reply{200, reply(2, utcText(expiry), 4)});
    IdentityJob job = makeJob();
    pass(job);

    EXPECT_TRUE(hasIdentityProvider);
    EXPECT_FALSE(vpnLogout);
    EXPECT_EQ(authLevel, 2);
    EXPECT_EQ(ssoExpiry, expiry);
    EXPECT_TRUE(startPaused);
    EXPECT_TRUE(startPausedKnown);
    ASSERT_EQ(noticesWith(27).size(), 1u);
    EXPECT_EQ(noticesWith(27)[0].value, 2);
    EXPECT_EQ(noticesWith(27)[0].text, "ana@acme.example");
    EXPECT_EQ(noticesWith(26)[0].value, 1);
    EXPECT_EQ(noticesWith(25)[0].value, 1);
    EXPECT_EQ(triggers[Identity].get(), 0);
    EXPECT_FALSE(triggers[Identity].isOlderThan(10));

    // Armed for 5 minutes before the expiry: not yet, then once.
    EXPECT_TRUE(timer->isRunning());
    fakeNow += 299;
    EXPECT_FALSE(timer->isDue());
    EXPECT_EQ(mfaCount(), 0);
    fakeNow += 2;
    ASSERT_TRUE(waitForMfa(1));
    EXPECT_TRUE(timer->isDue());

    // The same expiry again does not ask a second time.
    pass(job);
    EXPECT_TRUE(timer->isDue());
    EXPECT_EQ(mfaCount(), 1);
    const std::string text = logText();
    EXPECT_EQ(count(text, "SSO: Starting reauth timer from identity."), 1u);
    EXPECT_THAT(text, HasSubstr("SSO: Notifying GUI to trigger MFA"));
}

TEST_F(IdentityJobTest, ALevelChangeRefreshesLanZeroTrustAndAWeakLevelStopsTheTimer)
{
    ssoEnabled = true;
    // Each case starts from the level the one before it left, so their order matters: 2 to 2
    // changes nothing, 2 to 1 and 1 to 2 refresh, the string "2" drops the level to 0 and
    // refreshes, and null keeps 0 without a refresh.
    authLevel = 2;
    const struct {
        const char* body;
        int32_t level;
        bool lztRefresh;
    } cases[] = {
        {R"({"auth_level":2,"expires":""})", 2, false},
        {R"({"auth_level":1})", 1, true},
        {R"({"auth_level":2,"expires":""})", 2, true},
        // A missing or mistyped level is level 0, a change like any other.
        {R"({"auth_level":"2"})", 0, true},
        {R"({"auth_level":null})", 0, false},
    };
    IdentityJob job = makeJob();
    for (const auto& c : cases) {
        backend.route("GET", "/v1/agent/identity", TestBackend::Reply{200, c.body});
        // Cleared before the pass, so a raised value afterwards comes from this case and not from
        // an earlier one.
        triggers[LanZeroTrust].set(0);
        refreshCache[LanZeroTrust] = false;
        pass(job);
        EXPECT_EQ(authLevel, c.level) << c.body;
        EXPECT_EQ(triggers[LanZeroTrust].get(), c.lztRefresh ? 1 : 0) << c.body;
        EXPECT_EQ(refreshCache[LanZeroTrust].load(), c.lztRefresh) << c.body;
        // Below level 2 no timer stays armed; at 2 with SSO on one waits.
        EXPECT_EQ(timer->isRunning(), c.level == 2) << c.body;
    }
    EXPECT_THAT(logText(), HasSubstr("auth_level is null, missing, or not an int, using 0"));
}

TEST_F(IdentityJobTest, TrafficPolicyAndRepliesThatAreNotJson)
{
    // One reply is used per pass, in order: two pages that are not JSON, then policies 2, 3 and 4.
    // Policy 2 turns start-paused on and policy 3 turns it off.
    backend.route("GET", "/v1/agent/identity",
                  std::vector<TestBackend::Reply>{{200, "<html>"}, {200, "<html>"}, {200, R"({"traffic_policy_id":2})"}, {200, R"({"traffic_policy_id":3})"}, {200, R"({"traffic_policy_id":4})"}});
    IdentityJob job = makeJob();
    pass(job);
    // A reply that cannot be parsed leaves the trigger raised, so the request is still owed.
    EXPECT_EQ(triggers[Identity].get(), 1);
    pass(job);
    pass(job);
    EXPECT_TRUE(startPaused);
    // One wait per bad reply, growing from 1 s to 2 s; the good third pass adds none.
    const std::vector<std::chrono::milliseconds> expected{std::chrono::seconds(1), std::chrono::seconds(2)};
    EXPECT_EQ(recordedSleeps(), expected);
    pass(job);
    EXPECT_FALSE(startPaused);
    // Paused until restart: the policy is not read and start-paused stays.
    pausedUntilRestart = true;
    // This reply carries policy 4, which sets start-paused in the first test, so the flag staying
    // false shows that the policy was skipped.
    pass(job);
    EXPECT_FALSE(startPaused);
    EXPECT_THAT(logText(), HasSubstr("Not parsing traffic_policy_id, since we are paused until reboot"));
}

TEST_F(IdentityJobTest, SignOutEndsAStrongLoginAndAlwaysFetchesTheIdentity)
{
    backend.route("GET", "/v1/login/logout", TestBackend::Reply{200, "{}"});
    IdentityJob job = makeJob();
    for (int level : {2, 1}) {
        authLevel = level;
        // The back end's list of requests keeps growing, so its length is compared: level 2 adds
        // one request and level 1 adds none, while both raise the identity trigger and its cache
        // refresh.
        const size_t before = backend.requests().size();
        triggers[Identity].set(0);
        refreshCache[Identity] = false;
        pass(job, Logout);
        const auto received = backend.requests();
        EXPECT_EQ(received.size() - before, level == 2 ? 1u : 0u) << level;
        if (level == 2) {
            EXPECT_EQ(received.back().path, "/v1/login/logout");
        }
        EXPECT_EQ(triggers[Logout].get(), 0);
        EXPECT_EQ(triggers[Identity].get(), 1);
        EXPECT_TRUE(refreshCache[Identity]);
    }
    // The identity request follows.
    backend.route("GET", "/v1/agent/identity", TestBackend::Reply{200, R"({"auth_level":1})"});
    // Run directly rather than through pass(), which would raise the trigger itself: here it is
    // still raised from the sign-out.
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(backend.requests().back().path, "/v1/agent/identity");
    EXPECT_THAT(logText(), HasSubstr("runLogout: triggered but not at auth level 2 or higher so ignoring it."));
}

TEST(IdentityExpiry, ReadsUtcWhateverTheLocalZone)
{
    // TZ is process-wide and tzset makes the C library read it again, so the zone is removed at
    // the end for later tests. Read as New York time, five hours behind UTC in January, the text
    // would give 1738363500, which is 18000 too many.
    setenv("TZ", "America/New_York", 1);
    tzset();
    int64_t seconds = 0;
    EXPECT_TRUE(IdentityJob::parseUtc("2025-01-31T17:45:00Z", seconds));
    EXPECT_EQ(seconds, 1738345500);
    EXPECT_FALSE(IdentityJob::parseUtc("2025-01-31 17:45", seconds));
    unsetenv("TZ");
    tzset();
}

} // namespace
