/*
 * Tests the two jobs that fetch settings of the client itself: the backend's host names and the
 * poll times. Each fire() raises the job's trigger and runs it once on the test's thread; the
 * outcome is then read from the hosts or the table, the trigger's value and stamp, the notices and
 * the log. A renewed stamp marks a document that was used. A failed poll-times request can leave
 * its trigger at 1, so that the next run tries again.
 */
#include "JobFixture.h"

#include "core/sync/BackendHosts.h"
#include "core/sync/PollTimeTable.h"
#include "core/sync/PollTimesJob.h"
#include "core/sync/ServerNameJob.h"
#include "corelib/KYVAPIs.h"

#include <gmock/gmock.h>

using namespace jobtest;
using ::testing::HasSubstr;

namespace {

class ServerNameJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // Only the first name leads to a running server. The ".old" names are never contacted
        // here; they show whether a document replaced them.
        hosts.set({backend.host(), "ws.old", "download.old", "fleet.old", "auth.old", "thrust.old"});
    }

    ServerNameJob makeJob()
    {
        ServerNameJob::Hooks hooks;
        hooks.notify = [this](int code, int64_t value, const char* text) { notice(code, value, text); };
        hooks.discover = [this] {
            // The lookup goes through the real request code, with callbacks that do nothing or
            // answer false.
            return KYVAPIs::getServerNames(
                *curl, "", [](int, int64_t, const char*) {}, [] { return false; }, [] {}, [] { return false; },
                [] { return false; }, [] {}, [] {}, [](ApiId) { return false; });
        };
        return ServerNameJob(env, hosts, hooks);
    }
    void fire(ServerNameJob& job)
    {
        triggers[ServerName].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[ServerName].get(), 0);
    }

    BackendHosts hosts;
};

TEST_F(ServerNameJobTest, NewHostsAreStoredSentAsCode33AndUsedByLaterRequests)
{
    TestBackend other;
    // The second backend has a certificate authority of its own; without its root the request to
    // it at the end would fail the TLS check.
    ASSERT_TRUE(kyv::platform::MachineCertStore::addRoot(other.caPem()));
    backend.route("GET", "/v1/agent/servername",
                  TestBackend::Reply{200, "{\"names\":[\"" + other.host() + "\"],\"auth\":[\"auth.example.net\"],"
                                                                            "\"ws\":[\"ws.example.net\"]}"});
    other.route("GET", "/v1/agent/check", TestBackend::Reply{200, "{}"});
    ServerNameJob job = makeJob();
    fire(job);

    const auto notices = noticesWith(33);
    ASSERT_EQ(notices.size(), 1u);
    // The notice names the auth and API hosts only, although the ws host changed as well.
    EXPECT_EQ(notices[0].text, "{\"auth\":\"auth.example.net\",\"api\":\"" + other.host() + "\"}");
    const BackendHosts::Names names = hosts.get();
    EXPECT_EQ(names.apiServer, other.host());
    EXPECT_EQ(names.wsServer, "ws.example.net");
    // The document has no fleet entry, yet the fleet host follows the new API host instead of
    // staying at "fleet.old".
    EXPECT_EQ(names.fleetServer, other.host());
    EXPECT_FALSE(triggers[ServerName].isOlderThan(10));

    // The host in the URL is filled in when the request is made, so it reaches the new server
    // without a new curl object.
    EXPECT_EQ(curl->getResponse(ApiRequest("https://%s/v1/agent/check", Home).setTimeoutMs(10000)).getCode(), 200);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(ServerNameJobTest, UnusableDocumentsChangeNothing)
{
    // The first body has a valid ws host but no names, and even that host is not taken: without a
    // usable API host the whole document is dropped.
    for (const std::string body : {"{\"ws\":[\"ws.example.net\"]}", "{\"names\":[\"bad host/x?\"]}", "not json"}) {
        backend.route("GET", "/v1/agent/servername", TestBackend::Reply{200, body});
        ServerNameJob job = makeJob();
        fire(job);
        EXPECT_EQ(hosts.get().apiServer, backend.host()) << body;
        EXPECT_EQ(hosts.get().wsServer, "ws.old") << body;
    }
    EXPECT_TRUE(noticesWith(33).empty());
    // The stamp stays old, unlike after a document that was used.
    EXPECT_TRUE(triggers[ServerName].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("getServerName: unable to get servername from response, using default"));
    EXPECT_THAT(text, HasSubstr("names is not a valid host name"));
}

TEST_F(ServerNameJobTest, InternalHostsStayUntilEnrolment)
{
    VTSettings::saveSetting("veltoInternal", "1");
    udid.clear();
    ServerNameJob job = makeJob();
    // With the internal setting on and no UDID, the run clears its trigger without sending a
    // request.
    fire(job);
    EXPECT_TRUE(backend.requests().empty());
}

TEST(ServerNameTextTest, ValuesAreWrittenByTheJsonLibrary)
{
    // Quotes and backslashes are escaped, but the slash in "d/e" is left as it is.
    EXPECT_EQ(ServerNameJob::serversText("a\"b", "c\\d/e"), "{\"auth\":\"a\\\"b\",\"api\":\"c\\\\d/e\"}");
    // Control characters and an embedded NUL are escaped, never cut or passed raw.
    const std::string hostile = std::string("x\n\x01") + '\0' + "y";
    // The text is joined from pieces because a literal converted to std::string would end at its
    // NUL. All five characters, from x to y, have to appear in the result.
    EXPECT_EQ(ServerNameJob::serversText(hostile, ""), "{\"auth\":\"x\\n\\u0001\\u0000y\",\"api\":\"\"}");
}

class PollTimesJobTest : public JobFixture {
protected:
    void fire(PollTimesJob& job)
    {
        // The trigger's value after the run is left to each test, since a failure that is to be
        // retried keeps it at 1.
        triggers[ApiPollTimes].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    PollTimeTable table;
};

TEST_F(PollTimesJobTest, DocumentChangesOnlyTheRowsItNames)
{
    backend.route("GET", "/v1/agent/polltimes", TestBackend::Reply{200, "{\"home\":120,\"lzt\":\"60\",\"update\":0}"});
    PollTimesJob job(env, table);
    fire(job);
    EXPECT_EQ(triggers[ApiPollTimes].get(), 0);
    EXPECT_FALSE(triggers[ApiPollTimes].isOlderThan(10));
    // The number 120 is taken, while the string "60" and the 0 leave their rows at 600 and 3600.
    EXPECT_EQ(table.get("home"), 120);
    EXPECT_EQ(table.get("lzt"), 600);
    EXPECT_EQ(table.get("update"), 3600);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("no new poll value for lzt using existing"));
    EXPECT_THAT(text, HasSubstr("poll time for update of 0 ignored"));
}

TEST_F(PollTimesJobTest, FailuresWaitTheAttemptTable)
{
    backend.route("GET", "/v1/agent/polltimes",
                  std::vector<TestBackend::Reply>{{500}, {404}, {429}, {200, "{\"home\":60}"}});
    PollTimesJob job(env, table);
    // Each run makes one attempt and takes one reply from the list, and the wait grows from run to
    // run.
    for (int pass = 0; pass < 3; ++pass) {
        fire(job);
        EXPECT_EQ(triggers[ApiPollTimes].get(), 1);
    }
    // Waits of 0, 1 and 2 seconds plus the jitter; the 429 without a
    // Retry-After waits its table row too.
    EXPECT_EQ(secondSteps(), (0 + kJitter) + (1 + kJitter) + (2 + kJitter));
    // The fourth reply is the first usable one, so its value is stored and the trigger is cleared.
    fire(job);
    EXPECT_EQ(table.get("home"), 60);
    EXPECT_EQ(triggers[ApiPollTimes].get(), 0);
}

TEST_F(PollTimesJobTest, UnauthorizedMakesTheDeviceUnverified)
{
    backend.route("GET", "/v1/agent/polltimes", TestBackend::Reply{401});
    PollTimesJob job(env, table);
    fire(job);
    // A 401 is not retried like the failures above: the trigger is cleared, the device counts as
    // unverified and the table keeps its default of 300.
    EXPECT_TRUE(verifyFailed);
    EXPECT_EQ(triggers[ApiPollTimes].get(), 0);
    EXPECT_EQ(table.get("home"), 300);
}

} // namespace
