/*
 * Sends requests to a running bridge and checks what each route answers and what reaches the
 * handlers behind it. Each test starts its own bridge in SetUp, issues requests through call() and
 * compares the status, body or content type of the Answer. The fixture's roles record the calls
 * that get through, so a refusal can be checked from both ends: the status the caller sees and the
 * record that stayed empty. Some tests change settings or the client's time limit on the way,
 * which makes the order of their steps matter.
 */
#include "LiaisonFixture.h"

#include <rapidjson/document.h>

#include "platform/host/WinPath.h"

using namespace bridgetest;

namespace {

// Text that is not valid JSON gives a document that is not an object. Callers assert IsObject()
// first, because looking up a member on anything else trips a rapidjson assertion.
rapidjson::Document parse(const std::string& text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

struct BridgeRoutes : LiaisonFixture {
    // The base SetUp has to come first, as startServing() works on the fixture it prepares.
    void SetUp() override
    {
        LiaisonFixture::SetUp();
        startServing();
    }
};

} // namespace

TEST_F(BridgeRoutes, HeartbeatNeedsTheExactAuthorization)
{
    EXPECT_EQ(value("sharedPort"), std::to_string(port));
    Answer ok = call("/heartbeat", auth);
    ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "");

    // An upper-case copy differs from the real value only in letter case, so its refusal shows
    // that the comparison is case-sensitive. The cast to unsigned char keeps std::toupper defined
    // for negative char values.
    std::string upper = auth;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>{}, std::optional<std::string>{"Bearer " + auth}, std::optional<std::string>{upper},
          std::optional<std::string>{auth + "0"}, std::optional<std::string>{""}}) {
        Answer refused = call("/heartbeat", bad);
        EXPECT_EQ(refused.status, 401) << bad.value_or("<none>");
        EXPECT_EQ(refused.body, "401 - Bad request");
    }
    // Unknown paths are answered without looking at the authorization.
    EXPECT_EQ(call("/servername", std::nullopt).status, 404);
}

TEST_F(BridgeRoutes, RefusedRequestsHaveNoEffect)
{
    EXPECT_EQ(call("/shutdown", "wrong").status, 401);
    EXPECT_EQ(call("/collectLogs", "wrong", "C:\\Users\\bob\\Desktop").status, 401);
    EXPECT_EQ(call("/home", "wrong", "a=1").status, 401);
    EXPECT_EQ(call("/sase/connect", "wrong", "{}").status, 401);
    // A refused caller cannot make the agent take in a big body either.
    EXPECT_EQ(call("/home", "wrong", std::string(3 * 1024 * 1024, 'x')).status, 401);
    EXPECT_FALSE(shutdownCalled->fired());
    EXPECT_TRUE(roles.homeCalls.empty());
    EXPECT_TRUE(roles.runbookCalls.empty());
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
}

TEST_F(BridgeRoutes, CachedRoutesPassBodyAndRefresh)
{
    struct Case {
        const char* path;
        bool refresh;
    };
    // Only the exact pair refreshCache=1 asks for a refresh: the value "true" and the lower-case
    // name both count as no refresh, yet still answer 200.
    for (const Case& c : {Case{"/home?refreshCache=1", true}, Case{"/home?refreshCache=true", false},
                          Case{"/home?refreshcache=1", false}, Case{"/home", false}}) {
        Answer answer = call(c.path, auth, "udid=x&v=1");
        EXPECT_EQ(answer.status, 200) << c.path;
        EXPECT_EQ(answer.body, "{\"home\":1}");
        // Stops the test before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(roles.homeCalls.empty());
        EXPECT_EQ(roles.homeCalls.back(), std::make_pair(std::string("udid=x&v=1"), c.refresh)) << c.path;
    }
}

TEST_F(BridgeRoutes, FailedCallsAnswerTheServiceUnavailableDocument)
{
    struct Case {
        const char* path;
        const char* body;
        const char* reason;
        const char* message;
    };
    // For /home the body picks the failure, and "oops" comes back inside the message. The other
    // rows fail whatever the caller sends, since nothing serves them.
    const Case cases[] = {
        {"/home", "timeout", "Tavrin Timeout", "Request to Tavrin timed out"},
        {"/home", "oops", "Tavrin Error", "Tavrin returned an error: oops"},
        {"/home", "backoff", "Backoff Active", "Service temporarily unavailable due to backoff"},
        // Their serving components are not on the bus: nothing is made up.
        {"/update", "{}", "Internal Error", "Internal service error"},
        {"/identity", "", "Internal Error", "Internal service error"},
        {"/sase/getstats", "", "Internal Error", "Internal service error"},
        {"/sase/foo", "", "Internal Error", "Internal service error"},
        {"/collectLogs", "", "Internal Error", "Internal service error"},
    };
    for (const Case& c : cases) {
        Answer answer = call(c.path, auth, std::string(c.body));
        EXPECT_EQ(answer.status, 503) << c.path << " " << c.body;
        EXPECT_EQ(answer.contentType, "application/json");
        auto doc = parse(answer.body);
        ASSERT_TRUE(doc.IsObject()) << answer.body;
        EXPECT_EQ(doc["code"].GetInt(), 503);
        EXPECT_STREQ(doc["status"].GetString(), "error");
        EXPECT_STREQ(doc["reason"].GetString(), c.reason) << c.path << " " << c.body;
        EXPECT_STREQ(doc["message"].GetString(), c.message) << c.path << " " << c.body;
        // No connectivity monitor on this bus: the all-zero snapshot.
        const auto& snapshot = doc["network_state_snapshot"];
        EXPECT_EQ(snapshot["state"].GetInt(), 0);
        EXPECT_STREQ(snapshot["last_ping_rtt"].GetString(), "0s");
        EXPECT_STREQ(snapshot["last_state_change"].GetString(), "0001-01-01T00:00:00Z");
    }
}

TEST_F(BridgeRoutes, TunnelRoutesReplyAsTheTunnelDoes)
{
    // The query string does not keep the path from matching. The reply is the tunnel's bare text
    // with no content type, unlike the JSON documents of failed calls.
    Answer answer = call("/sase/connect?x=1", auth, "{\"private_key\":\"k\"}");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "SUCCESS");
    EXPECT_EQ(answer.contentType, "");
}

TEST_F(BridgeRoutes, CollectLogsWritesOnlyIntoAProfileFolder)
{
    const std::string desktop = "C:\\Users\\bob\\Desktop";
    std::filesystem::create_directories(kyv::platform::WinPath::toHost(desktop));
    std::filesystem::create_directories(kyv::platform::WinPath::toHost("C:\\Windows\\System32\\spool"));
    // The link sits inside the profile but leads out of it. Its target exists, so the refusal
    // below cannot be put down to a missing folder.
    std::filesystem::create_symlink(kyv::platform::WinPath::toHost("C:\\Windows\\System32\\spool"),
                                    kyv::platform::WinPath::toHost("C:\\Users\\bob\\Linked"));

    // In turn: a folder outside any profile, one that does not exist, the link, a path that climbs
    // out, and the profile root itself. The climbing path goes from Desktop up to bob, Users and
    // C:\, and so ends at C:\Windows.
    for (const char* refused : {"C:\\Windows\\System32", "C:\\Users\\bob\\Missing", "C:\\Users\\bob\\Linked",
                                "C:\\Users\\bob\\Desktop\\..\\..\\..\\Windows", "C:\\Users\\bob"}) {
        Answer answer = call("/collectLogs", auth, std::string(refused));
        EXPECT_EQ(answer.status, 503) << refused;
    }
    // Has to be checked before the accepted call below, which adds an entry of its own.
    EXPECT_TRUE(roles.runbookCalls.empty());

    Answer answer = call("/collectLogs", auth, desktop);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              "{\"desktopPath\":\"C:\\\\Users\\\\bob\\\\Desktop\",\"logPath\":\"C:\\\\Windows\\\\Temp\\\\kyvlogs-1.zip\"}");
    EXPECT_EQ(roles.runbookCalls, std::vector<std::string>{desktop});
}

TEST_F(BridgeRoutes, TestHookOnlyForInternalBuilds)
{
    // With the setting absent the route answers 404 with or without authorization; once it is set,
    // a wrong authorization gets 401 instead.
    for (const std::optional<std::string>& who : {std::optional<std::string>{auth}, std::optional<std::string>{}}) {
        Answer answer = call("/wireguardnt/createadapter", who);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "404 - Not Found");
    }
    // Set while the bridge is already serving: the next request sees it without a restart.
    setValue("veltoInternal", "1");
    EXPECT_EQ(call("/wireguardnt/createadapter", "wrong").status, 401);
    Answer answer = call("/wireguardnt/createadapter", auth);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    auto doc = parse(answer.body);
    ASSERT_TRUE(doc.IsObject()) << answer.body;
    // No tunnel component here: its absence is reported, not hidden.
    EXPECT_TRUE(doc["test_hook_err"].IsString());
    EXPECT_NE(std::string(doc["time"].GetString()).find(" m=+"), std::string::npos);
}

TEST_F(BridgeRoutes, OversizedBodyIsNotTakenIn)
{
    // 2 MiB is refused, while the 1000 KiB body below (1,024,000 bytes, just under 1 MiB) is
    // taken, so the limit lies between the two.
    Answer answer = call("/home", auth, std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(answer.status, 413) << curl_easy_strerror(answer.code);
    EXPECT_TRUE(roles.homeCalls.empty());
    EXPECT_EQ(call("/home", auth, std::string(1000 * 1024, 'x')).status, 200);
}

TEST_F(BridgeRoutes, RequestEndsWhenTheClientGoesAway)
{
    // The client gives up after 300 ms, while the "slow" call is still being handled.
    timeoutMs = 300;
    EXPECT_EQ(call("/home", auth, "slow").code, CURLE_OPERATION_TIMEDOUT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        {
            // The lock lasts only for this block, so the handling thread can take the mutex to
            // record its result while this one sleeps.
            std::lock_guard lock(roles.mu);
            if (roles.slowEnded) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the request's context did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // slowEnded is known to be set once the loop is left, so dereferencing it is valid; the value
    // it holds must be true as well.
    std::lock_guard lock(roles.mu);
    EXPECT_TRUE(*roles.slowEnded);
}
