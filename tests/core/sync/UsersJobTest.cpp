/*
 * Checks how the signed-in users are collected, reported and reported again after a failure. Tests
 * fill the simulated session table; the job turns it into a list of names with their UPNs, posts
 * the list if it still has to be delivered, gives a notice, may ask for an identity refresh and
 * then pauses. The job keeps its state between runs, so several runOnce calls on one object show
 * what is sent only once. Pauses are recorded rather than waited for, except in the last test,
 * which restores real timing.
 */
#include "JobFixture.h"

#include "common/ExitWake.h"
#include "common/Notifying.h"
#include "core/sync/UsersJob.h"
#include "corelib/VTSettings.h"
#include "platform/registry/Registry.h"
#include "platform/system/SessionTable.h"

#include "support/KyvsimRun.h"

#include <gmock/gmock.h>

#include <future>

using namespace jobtest;
using kyv::platform::Registry;
using kyv::platform::SessionTable;
using ::testing::HasSubstr;

namespace {

class UsersJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // With this setting the reports go to the back end; the bridge test sets it back to 0.
        VTSettings::saveSetting("localForceLegacyAgent", "1");
        backend.route("POST", "/v1/agent/users", TestBackend::Reply{200, "{}"});
        // The identity store's logon cache knows alice's UPN.
        const std::string key = "HKLM\\SOFTWARE\\Microsoft\\IdentityStore\\LogonCache\\{7A1}\\SubPkgs\\CORP\\SAM_Name\\alice";
        Registry::createKey(key, Registry::View::Native64);
        Registry::setValue(key, "IdentityName", Registry::View::Native64, Registry::Value::text("alice@corp.example"));
    }

    UsersJob makeJob()
    {
        UsersJob::Hooks hooks;
        hooks.stop = [this] { return stop.load(); };
        hooks.stopWake = &stopWake;
        // Handed over when the job is made, so a test that wants another pause has to set it
        // before calling makeJob.
        hooks.pause = pause;
        hooks.notify = [this](int code, int64_t value) { notice(code, value, nullptr); };
        // Notes each request before passing it to the real lookup, so the list shows how often the
        // job asks, including for names that are not found.
        hooks.identityName = [this](const std::string& domain, const std::string& user) {
            lookups.push_back(domain + "\\" + user);
            return VTSettings::getIdentityName(domain, user);
        };
        return UsersJob(env, hooks);
    }
    std::vector<std::string> posted()
    {
        std::vector<std::string> bodies;
        for (const auto& request : backend.requests())
            bodies.push_back(request.body);
        return bodies;
    }
    // The identity refreshes asked for since the last look.
    int takeIdentityRefreshes()
    {
        // Counts as asked only if the trigger is 1 and the refresh flag is set. Both are cleared
        // on the way, so the next call sees only what was asked for in between. The result is 0 or
        // 1, however often the job asked.
        const bool asked = triggers[Identity].get() == 1 && refreshCache[Identity].exchange(false);
        triggers[Identity].set(0);
        return asked ? 1 : 0;
    }

    // Declared before stop, which is constructed with it: members are initialised in the order of
    // their declaration.
    ExitWake stopWake;
    Notifying<bool> stop{stopWake, false};
    std::chrono::milliseconds pause = UsersJob::kPause;
    std::vector<std::string> lookups;
};

// The expected text shows the form of a report: names without their domain, sorted, and an empty
// "upn" where none was found.
const std::string kAliceAndBob = R"([{"username":"alice","upn":"alice@corp.example"},{"username":"bob","upn":""}])";

} // namespace

TEST_F(UsersJobTest, SignedInUsersAreReportedOnceWithTheirUpns)
{
    // Seeded as the simulator's verb does it.
    ASSERT_THAT(runKyvsim({"session", "add", "3", "bob", "--domain", "CORP", "--state", "4"}), "");
    // Alice has two sessions but appears once in the report. The listening session is left out,
    // while bob's, in state 4, counts although it is not active.
    SessionTable::set({1, SessionTable::kActive, "alice", "CORP"});
    SessionTable::set({2, SessionTable::kListen, "listener", "CORP"});
    SessionTable::set({4, SessionTable::kActive, "alice", "CORP"});
    SessionTable::setPrimaryDomainDns("corp.example");
    EXPECT_THAT(runKyvsim({"session", "list"}), HasSubstr("3 state=4 CORP\\bob"));
    UsersJob job = makeJob();

    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(posted(), std::vector<std::string>{kAliceAndBob});
    const auto notices = noticesWith(21);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].value, 1);
    EXPECT_EQ(takeIdentityRefreshes(), 1);
    // The pause: one wait of five seconds.
    EXPECT_EQ(recordedSleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});

    // The same sessions five seconds later: nothing is sent or looked up again.
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(posted().size(), 1u);
    EXPECT_EQ(noticesWith(21).size(), 1u);
    EXPECT_EQ(takeIdentityRefreshes(), 0);
    // Two lookups for two runs: the result is kept for each user, and bob's failed lookup is not
    // tried again either.
    EXPECT_EQ(lookups, (std::vector<std::string>{"CORP\\alice", "CORP\\bob"}));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("currentUsers: found upn name for: CORP\\alice alice@corp.example"));
    EXPECT_EQ(count(text, "currentUsers: failed to find upn name for: CORP\\bob"), 1u);
    EXPECT_THAT(text, HasSubstr("currentUsers: DomainNameDns is corp.example"));
}

// The limit applies before sorting: the sessions 1 to 3 are taken, and bob in session 4 is dropped
// although his name would sort first. Only carol is looked up, as x@corp already has the form of a
// principal name and dave has no domain.
TEST_F(UsersJobTest, AtMostThreeUsersAndNoLookupForAPrincipalName)
{
    SessionTable::set({1, SessionTable::kActive, "x@corp", "CORP"});
    SessionTable::set({2, SessionTable::kConnected, "dave", ""});
    SessionTable::set({3, SessionTable::kActive, "carol", "CORP"});
    SessionTable::set({4, SessionTable::kActive, "bob", "CORP"});
    UsersJob job = makeJob();
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(posted(), std::vector<std::string>{R"([{"username":"carol","upn":""},{"username":"dave","upn":""},)"
                                                 R"({"username":"x@corp","upn":""}])"});
    EXPECT_EQ(lookups, std::vector<std::string>{"CORP\\carol"});
    EXPECT_THAT(logText(), HasSubstr("giving up finding sessions"));
}

// The four runs give a 401, a 503, a 200 and no request at all. The first two leave the report
// undelivered, so it is sent again; the 200 settles it. A refresh is asked for after the 401 and
// the 200, but not after the 503.
TEST_F(UsersJobTest, ARefusedReportIsSentAgainAndAServerErrorSkipsTheRefresh)
{
    SessionTable::set({1, SessionTable::kActive, "alice", "CORP"});
    backend.route("POST", "/v1/agent/users", std::vector<TestBackend::Reply>{{401}, {503}, {200, "{}"}});
    UsersJob job = makeJob();
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(takeIdentityRefreshes(), 1);
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(takeIdentityRefreshes(), 0);
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(takeIdentityRefreshes(), 1);
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(posted().size(), 3u);
    EXPECT_EQ(noticesWith(21).size(), 3u);
    // The refused report still gives a notice, with value 0; an accepted one has value 1.
    EXPECT_EQ(noticesWith(21)[0].value, 0);
    EXPECT_THAT(logText(), HasSubstr("users api gave api failure response, ignoring"));
}

TEST_F(UsersJobTest, TheBridgeGetsTheReportUntilItTakesIt)
{
    VTSettings::saveSetting("localForceLegacyAgent", "0");
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    SessionTable::set({1, SessionTable::kActive, "alice", "CORP"});
    bridge->route("POST", "/users", std::vector<TestBackend::Reply>{{500, "busy"}, {200, "<not json>"}});
    UsersJob job = makeJob();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(job.runOnce());
    const auto received = bridge->requests();
    // Three runs but two requests: the 500 causes a repeat, and the 200 ends it although its body
    // is not JSON.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/users?refreshCache=1");
    EXPECT_EQ(received[1].body, R"([{"username":"alice","upn":"alice@corp.example"}])");
    EXPECT_EQ(noticesWith(21).size(), 2u);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_THAT(logText(), HasSubstr("currentUsers: kyvagentv2 bad return code: 500"));
}

TEST_F(UsersJobTest, TheStopEndsTheThread)
{
    UsersJob job = makeJob();
    // Called at each recorded sleep, which makes it a way to act from inside the loop. The stop is
    // set during the tenth sleep, and the exact count below shows that no further round follows.
    onSleep = [this](size_t count) {
        if (count == 10)
            stop = true;
    };
    job.run();
    EXPECT_EQ(recordedSleeps().size(), 10u);
}

TEST_F(UsersJobTest, TheStopEndsThePauseAtOnce)
{
    // Real waits, and a pause of an hour: only the stop can end it.
    JobTiming::reset();
    pause = std::chrono::hours(1);
    UsersJob job = makeJob();
    // Declared after the job, so at the end of the test the future is destroyed first and waits
    // for the thread while the job still exists.
    auto running = std::async(std::launch::async, [&job] { job.run(); });
    // The report went out and asked for the identity: the pause comes next.
    ASSERT_TRUE(triggers[Identity].waitFor(60000, 1));
    stop = true;
    // A guard against a hang, not a time the stop has to meet.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // No session was set up, so the first report goes out even with no users to name. A second one
    // would mean that the loop had started another round after the stop.
    EXPECT_EQ(posted().size(), 1u);
}
