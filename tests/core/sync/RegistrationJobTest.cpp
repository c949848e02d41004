/*
 * Runs a RegistrationJob against the test backend and checks the request it sends, the notices it
 * gives and the UDID it leaves behind. enrol() stores the name, PIN and deploy key, raises the
 * Register trigger and runs a fresh job on the test's own thread, so the results can be read as
 * soon as it returns. Retries happen inside that single run. What carries over from one enrol() to
 * the next is the fixture's state, above all udid, which the installUdid hook replaces only with a
 * well-formed value.
 */
#include "JobFixture.h"

#include "core/sync/RegistrationJob.h"
#include "core/sync/RegistrationRequest.h"
#include "common/KYVJSON.h"

#include <gmock/gmock.h>
#include <json-c/json.h>

using namespace jobtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class RegistrationJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // Each test starts as a device that is not enrolled; a test that needs an old UDID sets it
        // itself.
        udid.clear();
    }

    RegistrationJob makeJob()
    {
        RegistrationJob::Hooks hooks;
        hooks.notify = [this](int code, int64_t value, const char* text) { notice(code, value, text); };
        hooks.routerMac = [] { return std::string("00155D010203"); };
        hooks.storeGatewayMac = [](const std::string& mac) { VTSettings::saveSetting("gatewayMac", mac); };
        hooks.apiHost = [this] { return backend.host(); };
        hooks.serial = [] { return std::string("PF3X9K"); };
        hooks.installUdid = [this](const std::string& value) {
            // A refusal comes before anything is written, so a malformed value leaves both the
            // stored setting and udid as they were.
            if (!isWellFormedUdid(value))
                return false;
            VTSettings::saveSetting("UDID", value);
            // The lock covers udid, which is shared with the job's environment; the setting is
            // saved before it is taken.
            std::lock_guard lock(mutex);
            udid = value;
            return true;
        };
        hooks.refreshIdentity = [this] {
            refreshCache[Identity] = true;
            triggers[Identity].set(1);
        };
        hooks.stateChanged = [this] { stateChanged = true; };
        return RegistrationJob(env, request, hooks);
    }
    void enrol(const std::string& pin, const std::string& deployKey = "")
    {
        // An empty PIN or key stands for one that was not given, which is how the tests choose
        // between the forms of the request.
        request.store({"pc1", SecureString(pin), SecureString(deployKey)});
        RegistrationJob job = makeJob();
        triggers[Register].set(1);
        // A failed ASSERT leaves only this helper, not the test that called it. The trigger has to
        // be back at 0 after every run, whether or not it enrolled the device.
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[Register].get(), 0);
    }
    std::string lastCode10()
    {
        const auto notices = noticesWith(10);
        // No notice gives an empty string, so back() is never called on an empty list.
        return notices.empty() ? std::string() : notices.back().text;
    }

    RegistrationRequest request;
};

TEST_F(RegistrationJobTest, SixDigitPinEnrolsThroughTheDeployEndpoint)
{
    VTSettings::saveSetting("UDID", "");
    backend.route("POST", "/v1/agent/deploy", TestBackend::Reply{200, "{\"UDID\":\"new-device-1\",\"extra\":2}"});
    // Set beforehand so that the check below proves that enrolment clears it.
    verifyFailed = true;
    enrol("123456");

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    // The text is compared exactly, so the order of the fields counts too. There is no udid field,
    // as the device has none yet.
    EXPECT_EQ(received[0].body,
              "{\"deploy_pin\":\"123456\",\"serial\":\"PF3X9K\",\"user_device_name\":\"pc1\",\"device_os\":1}");
    ASSERT_EQ(noticesWith(14).size(), 1u);
    EXPECT_EQ(noticesWith(14)[0].text, "00155D010203");
    EXPECT_EQ(VTSettings::getSetting("gatewayMac"), "00155D010203");
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 1);
    // The reply is passed on whole, with the "extra" field that the job does not need.
    EXPECT_EQ(lastCode10(), "{\"UDID\":\"new-device-1\",\"extra\":2}");
    EXPECT_EQ(VTSettings::getSetting("UDID"), "new-device-1");
    EXPECT_FALSE(verifyFailed);
    EXPECT_TRUE(refreshCache[Identity]);
    EXPECT_EQ(triggers[Identity].get(), 1);
    EXPECT_TRUE(stateChanged);
    EXPECT_THAT(logText(), Not(HasSubstr("123456")));
}

TEST_F(RegistrationJobTest, FormFollowsEachPassesValues)
{
    backend.route("POST", "/v1/agent/register", TestBackend::Reply{200, "{\"udid\":\"lower-case-1\"}"});
    backend.route("POST", "/v1/agent/deploy", TestBackend::Reply{200, "{\"UDID\":\"key-device-2\"}"});
    // Four digits go to the register endpoint as "pin", where six go to deploy as "deploy_pin".
    // The reply's lower-case "udid" is accepted like "UDID".
    enrol("4321");
    EXPECT_EQ(udid, "lower-case-1");
    // With no PIN the deploy key is sent, again to the deploy endpoint.
    enrol("", "deploy-secret-key");
    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/v1/agent/register");
    EXPECT_EQ(received[0].body, "{\"pin\":\"4321\",\"serial\":\"PF3X9K\",\"user_device_name\":\"pc1\",\"device_os\":1}");
    EXPECT_EQ(received[1].path, "/v1/agent/deploy");
    // An enrolled device sends its current UDID.
    EXPECT_EQ(received[1].body, "{\"deploy_key\":\"deploy-secret-key\",\"serial\":\"PF3X9K\",\"udid\":\"lower-case-1\","
                                "\"user_device_name\":\"pc1\",\"device_os\":1}");
    EXPECT_EQ(udid, "key-device-2");
    const std::string text = logText();
    EXPECT_THAT(text, Not(HasSubstr("4321")));
    EXPECT_THAT(text, Not(HasSubstr("deploy-secret-key")));
}

TEST_F(RegistrationJobTest, RepliesWithoutAUsableUdidKeepTheOldOne)
{
    udid = "old-device";
    // The three bodies are an empty UDID, one with a space and a slash, and none at all. Each has
    // its own log line below, and each is still passed on as code 10 despite the status 400.
    for (const std::string body : {"{\"UDID\":\"\"}", "{\"UDID\":\"bad udid/\"}", "{\"error\":\"no\"}"}) {
        backend.route("POST", "/v1/agent/deploy", TestBackend::Reply{400, body});
        enrol("123456");
        EXPECT_EQ(udid, "old-device") << body;
        EXPECT_EQ(lastCode10(), body);
    }
    EXPECT_TRUE(noticesWith(6).empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Registration response has UDID but it's empty, response: "));
    EXPECT_THAT(text, HasSubstr("Registration response has a malformed UDID"));
    EXPECT_THAT(text, HasSubstr("Unable to get UDID from register response: "));
}

TEST_F(RegistrationJobTest, BodyThatIsNotJsonIsReportedAsUnreachable)
{
    backend.route("POST", "/v1/agent/deploy", TestBackend::Reply{502, "<html>bad gateway</html>"});
    // A body that is not empty ends the run even with status 502; the retries of the next test are
    // for empty bodies.
    enrol("123456");
    json_object* text = json_tokener_parse(lastCode10().c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(KYVJSON::getInt(text, "errorCode"), 0);
    EXPECT_EQ(KYVJSON::getString(text, "Message"),
              "We were unable to reach the registration server, please try again in a few moments.");
    json_object_put(text);
}

TEST_F(RegistrationJobTest, EmptyRepliesCountDownTheWaitTable)
{
    // Eight empty replies use up the eight waits in turn, and the ninth request enrols the device.
    std::vector<TestBackend::Reply> replies(8, TestBackend::Reply{503, ""});
    replies.push_back({200, "{\"UDID\":\"after-wait-3\"}"});
    backend.route("POST", "/v1/agent/deploy", replies);
    enrol("123456");
    std::vector<std::string> countdowns;
    for (const Notice& notice : noticesWith(10)) {
        json_object* text = json_tokener_parse(notice.text.c_str());
        // Code 10 also carries the final reply, so only the texts with errorCode 3 are countdowns.
        // A text that does not parse is null, which json_object_put() accepts.
        if (text && KYVJSON::getInt(text, "errorCode") == 3)
            countdowns.push_back(KYVJSON::getString(text, "Message"));
        json_object_put(text);
    }
    // This has to stop the test on a mismatch, because the loop below indexes waits by the number
    // of countdowns. The fourth one, for example, must announce 4 + kJitter seconds.
    ASSERT_EQ(countdowns.size(), 8u);
    const int waits[] = {0, 1, 2, 4, 8, 8, 8, 60};
    for (size_t i = 0; i < countdowns.size(); ++i)
        EXPECT_EQ(countdowns[i], "We were unable to register this device. Trying again in " + std::to_string(waits[i] + kJitter) + " seconds.");
    EXPECT_EQ(udid, "after-wait-3");
}

TEST_F(RegistrationJobTest, RetryAfterIsWaitedInHalfSeconds)
{
    backend.route("POST", "/v1/agent/deploy",
                  std::vector<TestBackend::Reply>{{429, "", {{"Retry-After", "2"}}}, {200, "{\"UDID\":\"d-4\"}"}});
    enrol("123456");
    // Two seconds in steps of 500 ms make four sleeps. The exact match also shows that no jitter
    // or table wait is added to the server's value.
    EXPECT_EQ(recordedSleeps(), std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(500)));
    EXPECT_EQ(udid, "d-4");
}

TEST_F(RegistrationJobTest, TriggerWithoutPinOrKeyGivesCode11)
{
    enrol("");
    // The job reports the missing input without asking the backend, and enrol() has checked that
    // the trigger is cleared all the same.
    EXPECT_EQ(noticesWith(11).size(), 1u);
    EXPECT_TRUE(backend.requests().empty());
}

} // namespace
