/*
 * Runs OvpnJob against a scripted back end and bridge and checks what a reply leaves behind:
 * credentials, server list, stored profile, trigger and log. A pass sets the trigger, posts the
 * interface parameters and hands the parts of the JSON answer to the hooks. The heartbeatSucceeded
 * setting decides which of the two servers is asked. Several tests also search the log for the
 * password or the inline keys, which must not appear there.
 */
#include "TunnelFixture.h"

#include "core/sync/OvpnJob.h"
#include "core/sync/ReplyRedaction.h"

#include <gmock/gmock.h>

using namespace jobtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kKeyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
// The profile as it looks once the JSON has been read. It has to stay equal to the ovpn text in
// reply, where the line breaks are still escapes.
const std::string kProfile = "client\ndev tun\nproto udp\nremote 198.51.100.7 1194\nauth-user-pass\n<key>\n" + kKeyBody +
                             "\n</key>\n<tls-crypt>\nc2VjcmV0\n</tls-crypt>\n";
const std::string kPassword = "p4ss-Wr0rd-9d1e";

class OvpnJobTest : public TunnelFixture {
protected:
    OvpnJob makeJob()
    {
        OvpnJob::Hooks hooks;
        hooks.interfaceParams = [this] {
            // Counts the builds, so that a test can tell how often the parameters were made for
            // one pass.
            ++paramBuilds;
            return params->build(false);
        };
        hooks.connection = [this] { return &connection; };
        hooks.parseServers = [this](json_object* answer) { recordOvpnServers(servers(), answer); };
        hooks.storeProfile = [this](const std::string& text) { profile = text; };
        hooks.writeProfile = [this] { effect("writeOvpn"); };
        hooks.cannedReply = [] { return std::string(); };
        hooks.cannedCode = [] { return std::string(); };
        return OvpnJob(env, hooks);
    }
    void pass(OvpnJob& job)
    {
        triggers[Ovpn].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    // The credentials are put in front of the connection member as they are, so they must be empty
    // or end in a comma. Inside the raw strings \n stays two characters, which the JSON parser
    // turns into the line breaks of kProfile.
    static std::string reply(const std::string& credentials)
    {
        return R"({"ovpn":"client\ndev tun\nproto udp\nremote 198.51.100.7 1194\nauth-user-pass\n<key>\n)" + kKeyBody +
            R"(\n</key>\n<tls-crypt>\nc2VjcmV0\n</tls-crypt>\n",)" + credentials +
            R"("connection":{"connect":["198.51.100.7","198.51.100.8"],"test":["198.51.100.9"]}})";
    }

    std::string profile;
    int paramBuilds = 0;
};

TEST_F(OvpnJobTest, ADirectReplyGivesTheCredentialsServersAndProfile)
{
    struct Case {
        const char* setting;
        const char* path;
    };
    // An empty setting gives the built-in path. In the second case %s is replaced by the host, so
    // the request reaches the same back end under another path.
    for (const Case& c : {Case{"", "/v3/agent/ovpnfile"}, Case{"https://%s/v9/custom/ovpn", "/v9/custom/ovpn"}}) {
        SCOPED_TRACE(c.path);
        VTSettings::saveSetting("ovpnUrl", c.setting);
        // Drops the request of the previous case, so that one request is expected each time.
        backend.clearRequests();
        backend.route("POST", c.path, TestBackend::Reply{200, reply(R"("username":"u","password":")" + kPassword + "\",")});
        OvpnJob job = makeJob();
        pass(job);

        const auto received = backend.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].path, c.path);
        EXPECT_TRUE(received[0].hasHeader("Signature"));
        EXPECT_THAT(formNames(received[0].body),
                    ElementsAre("gatewayMac", "interfaceCidrs", "primaryIP", "interfaceGateways", "networkIP"));
        EXPECT_EQ(connection.ovpnCredentials(), std::make_pair(std::string("u"), kPassword));
        EXPECT_EQ(profile, kProfile);
        EXPECT_TRUE(hadEffect("writeOvpn"));
        {
            // The server list is shared state and is read under its mutex.
            std::lock_guard lock(serverListMutex);
            // The first address of the connect list.
            EXPECT_EQ(closestServer, "198.51.100.7");
            EXPECT_EQ(closestServerPort, 1194);
            EXPECT_THAT(testServers, ElementsAre("198.51.100.9"));
        }
        EXPECT_EQ(savedSetting("lastClosestServer"), "198.51.100.7");
        EXPECT_EQ(triggers[Ovpn].get(), 0);
        EXPECT_FALSE(triggers[Ovpn].isOlderThan(10));
    }
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("getOvpn: >>>> Fetching API ovpnfile"));
    EXPECT_THAT(log, HasSubstr("Setting connection from ovpn response"));
    EXPECT_THAT(log, HasSubstr("DDOS:ovpnfile:SUCCESS:call tavrin"));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    // The profile is logged without its inline keys.
    EXPECT_THAT(log, HasSubstr("ovpn data: client"));
    EXPECT_THAT(log, HasSubstr("<key></key>"));
    EXPECT_THAT(log, Not(HasSubstr(kKeyBody)));
    EXPECT_THAT(log, Not(HasSubstr("c2VjcmV0")));
}

TEST(ReplyRedaction, InlineKeyBlocksAreEmptiedAndTheRestKept)
{
    // Certificates stay, while key and secret blocks lose their contents together with the line
    // breaks inside. Two blocks in a row are both emptied.
    EXPECT_EQ(withoutInlineKeys("ca x\n<ca>\nCERT\n</ca>\n<key>\nK1\n</key>\n<secret>S</secret><key>K2</key>"),
              "ca x\n<ca>\nCERT\n</ca>\n<key></key>\n<secret></secret><key></key>");
    // A block that is never closed loses everything after its opening tag, so a cut profile does
    // not show its key.
    EXPECT_EQ(withoutInlineKeys("remote a\n<tls-crypt-v2>\nV2"), "remote a\n<tls-crypt-v2>");
    EXPECT_EQ(withoutInlineKeys("no keys here"), "no keys here");
}

TEST_F(OvpnJobTest, APasswordIsNeededForAnyCredential)
{
    struct Case {
        const char* members;
        const char* user;
        const char* password;
    };
    // Without a password the user name is dropped as well, while a password alone is kept. The
    // number 7 is no string and counts as no password.
    const Case cases[] = {
        {R"("username":"u",)", "", ""},
        {R"("password":"p",)", "", "p"},
        {R"("username":"u","password":7,)", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        // Old values are planted so that empty ones afterwards show that the reply has overwritten
        // them.
        connection.setOvpnCredentials("old", "old");
        backend.route("POST", "/v3/agent/ovpnfile", TestBackend::Reply{200, reply(c.members)});
        OvpnJob job = makeJob();
        pass(job);
        EXPECT_EQ(connection.ovpnCredentials(), std::make_pair(std::string(c.user), std::string(c.password)));
    }
}

TEST_F(OvpnJobTest, UnauthorizedOnTheBridgeOnlyEndsThePassButDirectlyUnverifiesTheDevice)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/ovpn", TestBackend::Reply{401, "no"});
    OvpnJob job = makeJob();
    pass(job);
    EXPECT_EQ(triggers[Ovpn].get(), 0);
    // A 401 from the bridge clears the trigger but says nothing about the device, so there is no
    // notice either.
    EXPECT_FALSE(verifyFailed);
    EXPECT_TRUE(noticesWith(6).empty());
    // The bridge is sent the parameters of a second build.
    EXPECT_EQ(paramBuilds, 2);
    ASSERT_EQ(bridge->requests().size(), 1u);
    EXPECT_THAT(formNames(bridge->requests()[0].body),
                ElementsAre("gatewayMac", "interfaceCidrs", "primaryIP", "interfaceGateways", "networkIP"));

    // Turns the same job to the back end, where a 401 does mark the device as unverified.
    VTSettings::saveSetting("heartbeatSucceeded", "0");
    backend.route("POST", "/v3/agent/ovpnfile", TestBackend::Reply{401, "no"});
    pass(job);
    EXPECT_EQ(triggers[Ovpn].get(), 0);
    EXPECT_TRUE(verifyFailed);
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 0);
    EXPECT_EQ(connection.ovpnCredentials(), std::make_pair(std::string(), std::string()));
    const std::string log = logText();
    EXPECT_EQ(count(log, "getOvpn: unauthorized"), 2u);
    EXPECT_EQ(count(log, "DDOS:ovpnfile:FAIL:call kyvagentv2"), 1u);
    EXPECT_EQ(count(log, "DDOS:ovpnfile:FAIL:call tavrin"), 1u);
}

TEST_F(OvpnJobTest, AReplyWithoutAProfileRecordsTheServersAndIsFetchedAgainAfterAGrowingWait)
{
    // Has credentials and servers but no ovpn member. The servers are recorded, the credentials
    // are not.
    const std::string bare = R"({"username":"u","password":")" + kPassword +
        R"(","connection":{"connect":["198.51.100.7"],"test":[]}})";
    // The first pass takes the first reply and waits 1 s. The second takes the body that is not
    // JSON, waits 2 s, asks again, gets the third reply and waits 4 s. The third pass gets the
    // profile.
    backend.route("POST", "/v3/agent/ovpnfile",
                  std::vector<TestBackend::Reply>{{200, bare}, {200, "not json"}, {200, bare}, {200, reply("")}});
    OvpnJob job = makeJob();
    pass(job);
    EXPECT_EQ(triggers[Ovpn].get(), 1);
    {
        std::lock_guard lock(serverListMutex);
        EXPECT_EQ(closestServer, "198.51.100.7");
    }
    EXPECT_EQ(connection.ovpnCredentials(), std::make_pair(std::string(), std::string()));
    EXPECT_FALSE(hadEffect("writeOvpn"));
    // A body that is not JSON is asked again in the same pass.
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(triggers[Ovpn].get(), 1);
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(triggers[Ovpn].get(), 0);
    EXPECT_TRUE(hadEffect("writeOvpn"));
    EXPECT_EQ(backend.requests().size(), 4u);
    using std::chrono::seconds;
    // Both kinds of failure share one growing wait; separate ones would give 1, 1 and 2 seconds.
    EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4)}));
    const std::string log = logText();
    EXPECT_EQ(count(log, "getOvpn: Api response from ovpnfile missing ovpn element, trying again"), 2u);
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
}

TEST_F(OvpnJobTest, TheBridgeReplyIsLoggedWithoutThePassword)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    // The error reply carries the password too, because the body of a failed request is also a way
    // into the log.
    bridge->route("POST", "/ovpn",
                  std::vector<TestBackend::Reply>{{200, reply(R"("username":"u","password":")" + kPassword + "\",")},
                                                  {500, R"({"password":")" + kPassword + "\"}"}});
    OvpnJob job = makeJob();
    pass(job);
    EXPECT_EQ(connection.ovpnCredentials(), std::make_pair(std::string("u"), kPassword));
    pass(job);
    EXPECT_EQ(triggers[Ovpn].get(), 0);
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("getOvpn: kyvagentV2 returned: {\"ovpn\""));
    // The member stays in the logged text with its value emptied.
    EXPECT_THAT(log, HasSubstr("\"password\":\"\""));
    EXPECT_THAT(log, HasSubstr("getOvpn: kyvagentv2 bad return code: 500"));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
}

} // namespace
