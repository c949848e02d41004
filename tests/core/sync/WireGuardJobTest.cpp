/*
 * Runs WireGuardJob passes with keys made by the wg tool and checks what arrives at the
 * connection. A pass takes the interface parameters from a hook, posts them to the back end or,
 * with a working heartbeat, to the bridge, applies the forced node and policy DNS to the reply and
 * hands it over in two forms: parsed values (configuration, routes, ports, DNS servers) and one
 * JSON text for the agent. The tests compare both forms and search the log for the private key,
 * which must not appear there. The last test calls applyWireguardOverrides() alone, without a job
 * or the fixture.
 */
#include "TunnelFixture.h"

#include "common/LogExcerpt.h"
#include "core/sync/WireGuardJob.h"

#include <gmock/gmock.h>

#include <unistd.h>

using namespace jobtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// json_object_put drops one reference, which frees a tree nobody else holds. Only owned roots
// belong in a Json; what json_object_object_get returns is borrowed from its parent.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

// Malformed text gives an empty pointer, hence the ASSERT_TRUE on the agent's text before it is
// used.
Json parse(const std::string& text)
{
    return Json(json_tokener_parse(text.c_str()));
}

std::string text(json_object* object)
{
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The device's and two gateways' keys, made by the real wg tool.
class WireGuardJobTest : public TunnelFixture {
protected:
    void SetUp() override
    {
        TunnelFixture::SetUp();
        // A skip in SetUp() also keeps the test body from running, so no test sees empty keys.
        if (!haveProgram("wg"))
            GTEST_SKIP() << "wg (wireguard-tools) is not installed";
        devicePrivate = trimmed(shell("wg genkey"));
        // Only the public half of a gateway's key is needed; the private half is gone with the
        // pipe.
        gatewayOne = trimmed(shell("wg genkey | wg pubkey"));
        gatewayTwo = trimmed(shell("wg genkey | wg pubkey"));
        forcedKey = trimmed(shell("wg genkey | wg pubkey"));
        // A key has 32 bytes, which base64 turns into 44 characters. Another length means that wg
        // failed or printed something else.
        ASSERT_EQ(devicePrivate.size(), 44u);
        ASSERT_EQ(forcedKey.size(), 44u);
    }

    // The hooks read the fixture's members when the job calls them, so forced, dnsIP and
    // useLocalDns may be set before or after this call. The job works on the fixture's own
    // connection and must not outlive it.
    WireGuardJob makeJob()
    {
        WireGuardJob::Hooks hooks;
        hooks.interfaceParams = [this] {
            // Counts down with each call: at 45 the first 45 calls return nothing and the 46th the
            // real parameters.
            if (emptyParams > 0) {
                --emptyParams;
                return std::string();
            }
            return params->build(false);
        };
        hooks.connection = [this] { return &connection; };
        hooks.forcedNode = [this] { return forced; };
        hooks.dnsIP = [this] { return dnsIP.get(); };
        hooks.useLocalDns = [this] { return useLocalDns; };
        return WireGuardJob(env, servers(), hooks);
    }
    // Does not check that the trigger is down afterwards, as fetching a reply without a
    // configuration leaves it raised.
    void pass(WireGuardJob& job)
    {
        triggers[WireGuard].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    // There are two peers so that a forced key has to replace more than one PublicKey line. The
    // tests compare this text as a whole, so the job must pass it on unchanged when nothing is
    // forced.
    std::string configText() const
    {
        return "[Interface]\nPrivateKey = " + devicePrivate + "\nListenPort = 51820\n\n[Peer]\nPublicKey = " + gatewayOne +
            "\nAllowedIPs = 10.66.0.0/16\nEndpoint = 198.51.100.20:51820\n\n[Peer]\nPublicKey = " + gatewayTwo +
            "\nAllowedIPs = 10.67.0.0/16\n";
    }
    // A reply as the back end writes it; extra members replace the defaults.
    std::string reply(const std::string& dns = R"(["10.66.0.53","10.66.0.54"])",
                      const std::string& routes = R"(["10.66.0.0 255.255.0.0 10.66.0.1","10.67.0.0 255.255.0.0 10.66.0.1"])",
                      const std::string& ports = R"(["51820","443"])") const
    {
        // Adding a member hands its reference to the document, so only the document needs a Json.
        Json document(json_object_new_object());
        json_object_object_add(document.get(), "wireguard", json_object_new_string(configText().c_str()));
        json_object_object_add(document.get(), "routes", json_tokener_parse(routes.c_str()));
        json_object_object_add(document.get(), "ports", json_tokener_parse(ports.c_str()));
        json_object_object_add(document.get(), "dns", json_tokener_parse(dns.c_str()));
        json_object_object_add(document.get(), "connection",
                               json_tokener_parse(R"({"connect":["198.51.100.20","198.51.100.21"],"test":["198.51.100.30"]})"));
        return text(document.get());
    }
    void expectNoSecretsLogged()
    {
        const std::string log = logText();
        EXPECT_THAT(log, Not(HasSubstr(devicePrivate)));
        EXPECT_THAT(log, Not(HasSubstr("PrivateKey")));
        EXPECT_THAT(log, Not(HasSubstr("[Interface]")));
    }

    std::string devicePrivate, gatewayOne, gatewayTwo, forcedKey;
    // Address, port and public key in this order; an empty one overrides nothing.
    DevOverrides::ForcedNode forced;
    bool useLocalDns = false;
    // How many of the next parameter builds come back empty.
    int emptyParams = 0;
};

TEST_F(WireGuardJobTest, ADirectReplyReachesTheConnectionInBothForms)
{
    connection.setDnsSuffix("corp.acme.example");
    // Set before the pass, because the suffix goes into the agent's form when that is built.
    const std::string sent = reply();
    backend.route("POST", "/v1/agent/wireguardfile", TestBackend::Reply{200, sent});
    WireGuardJob job = makeJob();
    pass(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    for (const char* header : {"Date", "Signature", "UDID", "Authorization", "Version"})
        EXPECT_TRUE(received[0].hasHeader(header)) << header;
    // ElementsAre also fixes the order of the form fields.
    EXPECT_THAT(formNames(received[0].body),
                ElementsAre("gatewayMac", "interfaceCidrs", "primaryIP", "interfaceGateways", "networkIP"));
    EXPECT_THAT(received[0].body, HasSubstr("gatewayMac=00155D0A0B0C&"));

    const auto routes = connection.wireguardRoutes();
    // Each route of the reply is one text of address, mask and gateway, parted by spaces.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[1].ip, "10.67.0.0");
    EXPECT_EQ(routes[1].mask, "255.255.0.0");
    EXPECT_EQ(routes[1].gateway, "10.66.0.1");
    EXPECT_THAT(connection.wireguardPorts(), ElementsAre("51820", "443"));
    EXPECT_THAT(connection.wireguardDnsServers(), ElementsAre("10.66.0.53", "10.66.0.54"));
    const WireguardConfig record = connection.wireguardConfig();
    EXPECT_EQ(record.config, configText());
    EXPECT_EQ(record.forceNodeIP, "");
    EXPECT_EQ(record.forceNodePublicKey, "");
    {
        std::lock_guard lock(serverListMutex);
        EXPECT_EQ(closestServer, "198.51.100.20");
        EXPECT_EQ(closestServerPort, 51820);
    }
    EXPECT_EQ(savedSetting("lastClosestServer"), "198.51.100.20");

    // The agent's form is the reply as sent plus two members. json_object_equal ignores the order
    // of members, so it does not matter where the job adds them.
    Json expected = parse(sent);
    json_object_object_add(expected.get(), "dnsSuffix", json_object_new_string("corp.acme.example"));
    json_object_object_add(expected.get(), "useLocalDns", json_object_new_boolean(0));
    Json agent = parse(connection.agentWireguardConfig());
    ASSERT_TRUE(agent);
    EXPECT_TRUE(json_object_equal(agent.get(), expected.get())) << text(agent.get());

    EXPECT_EQ(triggers[WireGuard].get(), 0);
    EXPECT_FALSE(triggers[WireGuard].isOlderThan(10));
    EXPECT_TRUE(bridge->requests().empty());
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("getWireguard: >>>> Fetching API wireguardfile"));
    EXPECT_THAT(log, HasSubstr("getWireguard: params is gatewayMac="));
    EXPECT_THAT(log, HasSubstr("DDOS:wireguard:SUCCESS:call tavrin"));
    EXPECT_THAT(log, Not(HasSubstr(devicePrivate)));
    EXPECT_THAT(log, Not(HasSubstr("PrivateKey")));
}

TEST_F(WireGuardJobTest, ForcedNodeAndPolicyDnsOverrideBothForms)
{
    forced = {"198.18.7.7", "4443", forcedKey};
    dnsIP.set("10.8.0.53");
    // The empty DNS list of the reply is what lets the policy's server in; a list with entries
    // would be kept.
    backend.route("POST", "/v1/agent/wireguardfile", TestBackend::Reply{200, reply("[]")});
    WireGuardJob job = makeJob();
    pass(job);

    Json agent = parse(connection.agentWireguardConfig());
    ASSERT_TRUE(agent);
    // Borrowed from agent, which has to stay alive while this is used.
    json_object* servers = json_object_object_get(agent.get(), "connection");
    EXPECT_EQ(text(json_object_object_get(servers, "connect")), R"(["198.18.7.7"])");
    EXPECT_EQ(text(json_object_object_get(agent.get(), "ports")), R"(["4443"])");
    EXPECT_EQ(text(json_object_object_get(agent.get(), "dns")), R"(["10.8.0.53"])");
    const std::string agentConfig = json_object_get_string(json_object_object_get(agent.get(), "wireguard"));
    const WireguardConfig record = connection.wireguardConfig();
    for (const std::string& config : {agentConfig, record.config}) {
        // Two PublicKey lines in all and two with the forced key: together they prove that no
        // gateway key is left.
        EXPECT_EQ(count(config, "PublicKey = "), 2u);
        EXPECT_EQ(count(config, "PublicKey = " + forcedKey + "\n"), 2u);
        // The device's own key must survive the replacement, or the tunnel could not identify the
        // device.
        EXPECT_THAT(config, HasSubstr("PrivateKey = " + devicePrivate + "\n"));
    }
    EXPECT_EQ(record.forceNodeIP, "198.18.7.7");
    EXPECT_EQ(record.forceNodePublicKey, forcedKey);
    EXPECT_THAT(connection.wireguardPorts(), ElementsAre("4443"));
    EXPECT_THAT(connection.wireguardDnsServers(), ElementsAre("10.8.0.53"));
    {
        std::lock_guard lock(serverListMutex);
        EXPECT_EQ(closestServer, "198.18.7.7");
        EXPECT_EQ(closestServerPort, 4443);
    }
    EXPECT_THAT(logText(), HasSubstr("Api response from wireguard forcing port to 4443"));
}

TEST_F(WireGuardJobTest, TheForcedConfigurationLoadsIntoTheRealWireGuardTool)
{
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/net/tun for a WireGuard device in a namespace of its own";
    for (const char* program : {"wireguard-go", "unshare", "ip"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    forced = {"198.18.7.7", "4443", forcedKey};
    backend.route("POST", "/v1/agent/wireguardfile", TestBackend::Reply{200, reply()});
    WireGuardJob job = makeJob();
    pass(job);

    const std::filesystem::path file = work / "forced.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the shell reads it.
    std::ofstream(file) << connection.wireguardConfig().config;
    // A device of a network and mount namespace of the test's own, gone with
    // the shell; the gateways' addresses have no route there.
    const std::filesystem::path script = work / "load.sh";
    // The tmpfs hides the host's /run/wireguard, so the socket is this device's own. wireguard-go
    // stays in the foreground of a background job, which makes $! its process id. While the socket
    // is missing, kill -0 checks that the process lives; if it died, set -e ends the script
    // instead of letting it wait forever. The trap stops the process on every normal or failed
    // exit of the shell.
    std::ofstream(script) << "set -e\nmkdir -p /run/wireguard\nmount -t tmpfs kyvtest /run/wireguard\nip link set lo up\n"
                             "wireguard-go -f kyvwgtest >/dev/null 2>&1 &\npid=$!\n"
                             "trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT\n"
                             "while [ ! -S /run/wireguard/kyvwgtest.sock ]; do kill -0 $pid; sleep 0.05; done\n"
                             "wg setconf kyvwgtest \"$1\"\nwg show kyvwgtest peers\nwg show kyvwgtest private-key\n";
    int status = -1;
    // Private propagation keeps the mount out of the host's namespace. The configuration's path
    // arrives in the script as $1.
    const std::string shown = shell("unshare --net --mount --propagation private /bin/sh '" + script.string() + "' '" +
                                        file.string() + "'",
                                    &status);
    ASSERT_EQ(status, 0) << shown;
    // WireGuard knows a peer by its public key, so the two sections with the same forced key
    // become one peer and the key is printed once, followed by the private key.
    EXPECT_EQ(shown, forcedKey + "\n" + devicePrivate + "\n");
    EXPECT_THAT(shown, Not(HasSubstr(gatewayOne)));
}

TEST_F(WireGuardJobTest, RepliesWithoutAConfigurationWaitLongerAndBadEntriesAreDropped)
{
    const std::string bare = R"({"routes":[],"ports":["51820"],"connection":{"connect":["198.51.100.20"]}})";
    // The two bare replies lack the wireguard member. The third has one, but also a route of two
    // fields instead of three and a first port that is no number.
    backend.route("POST", "/v1/agent/wireguardfile",
                  std::vector<TestBackend::Reply>{
                      {200, bare},
                      {200, bare},
                      {200, reply(R"(["10.66.0.53"])", R"(["10.0.0.0 255.0.0.0","10.66.0.0 255.255.0.0 10.66.0.1"])", R"(["abc","443"])")}});
    WireGuardJob job = makeJob();
    pass(job);
    // Nothing handed over; asked again on the next pass, after a second.
    EXPECT_EQ(triggers[WireGuard].get(), 1);
    EXPECT_EQ(connection.agentWireguardConfig(), "");
    EXPECT_EQ(connection.wireguardConfig().config, "");
    EXPECT_TRUE(connection.wireguardPorts().empty());
    // The trigger is not set again here: the job left it raised, and that alone makes this pass
    // fetch once more.
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(triggers[WireGuard].get(), 1);
    // The wait grows from one second to two with the second reply in a row that has no
    // configuration.
    EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(backend.requests().size(), 3u);
    EXPECT_EQ(triggers[WireGuard].get(), 0);

    const auto routes = connection.wireguardRoutes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].ip, "10.66.0.0");
    // The port list is passed on as received, abc included. Only the closest server's port needs a
    // number; it looks at the first entry alone, so it keeps 1194 and does not move on to 443.
    EXPECT_THAT(connection.wireguardPorts(), ElementsAre("abc", "443"));
    {
        std::lock_guard lock(serverListMutex);
        EXPECT_EQ(closestServer, "198.51.100.20");
        EXPECT_EQ(closestServerPort, 1194);
    }
    const std::string log = logText();
    EXPECT_EQ(count(log, "Api response from wireguardfile missing wireguard element, trying again"), 2u);
    EXPECT_THAT(log, HasSubstr("getWireguard: dropping the route that cannot be read: 10.0.0.0 255.0.0.0"));
    EXPECT_THAT(log, HasSubstr("getWireguard: the port abc is not a port number, the closest server's port stays 1194"));
}

TEST_F(WireGuardJobTest, AFailedDirectFetchChangesNothingAndKeepsTheVerification)
{
    // Each status gets a route and a job of its own, so the second round does not depend on the
    // first. The failure lines of both add up to the 2 counted at the end.
    for (int status : {401, 503}) {
        SCOPED_TRACE(status);
        backend.route("POST", "/v1/agent/wireguardfile", TestBackend::Reply{status, "no"});
        WireGuardJob job = makeJob();
        pass(job);
        // A failed fetch lowers the trigger, unlike a reply without a configuration, which keeps
        // it raised. The old time stamp is what shows the failure.
        EXPECT_EQ(triggers[WireGuard].get(), 0);
        EXPECT_TRUE(triggers[WireGuard].isOlderThan(10));
        EXPECT_FALSE(verifyFailed);
        EXPECT_TRUE(noticesWith(6).empty());
        EXPECT_EQ(connection.agentWireguardConfig(), "");
        EXPECT_EQ(connection.wireguardConfig().config, "");
    }
    EXPECT_EQ(count(logText(), "DDOS:wireguard:FAIL:call tavrin"), 2u);
}

TEST_F(WireGuardJobTest, TheBridgeGetsTheParametersAndItsReplyIsLoggedWithoutTheConfiguration)
{
    // A working heartbeat sends the request to the bridge; the back end must then see none.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    refreshCache[WireGuard] = true;
    // One good reply, one refusal and one 200 whose body is not JSON. The last two both count as
    // failures, which gives the 2 failure lines below.
    bridge->route("POST", "/wireguard", std::vector<TestBackend::Reply>{{200, reply()}, {401, "no"}, {200, "<html>"}});
    WireGuardJob job = makeJob();
    for (int i = 0; i < 3; ++i) {
        pass(job);
        EXPECT_EQ(triggers[WireGuard].get(), 0) << i;
    }
    // The mark is used up by the passes and does not stay for later ones.
    EXPECT_FALSE(refreshCache[WireGuard]);
    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_THAT(formNames(received[0].body),
                ElementsAre("gatewayMac", "interfaceCidrs", "primaryIP", "interfaceGateways", "networkIP"));
    EXPECT_TRUE(backend.requests().empty());
    // The two failures after the good reply must leave its configuration in place.
    EXPECT_EQ(connection.wireguardConfig().config, configText());
    EXPECT_FALSE(verifyFailed);
    const std::string log = logText();
    // The reply is logged with an emptied wireguard member, so the rest can be read without the
    // private key.
    EXPECT_THAT(log, HasSubstr("getWireguard: kyvagentV2 returned: {\"wireguard\":\"\""));
    EXPECT_THAT(log, HasSubstr("getWireguard: kyvagentV2 returned null or invalid json"));
    EXPECT_EQ(count(log, "DDOS:wireguard:FAIL:call kyvagentv2"), 2u);
    EXPECT_THAT(log, Not(HasSubstr(devicePrivate)));
    EXPECT_THAT(log, Not(HasSubstr("PrivateKey")));
}

TEST_F(WireGuardJobTest, MissingParametersAndAHugeReplyDoNotFloodTheLog)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    Json huge = parse(reply());
    json_object_object_add(huge.get(), "note", json_object_new_string(std::string(100000, 'x').c_str()));
    bridge->route("POST", "/wireguard", TestBackend::Reply{200, text(huge.get())});
    // One pass keeps asking until the parameters are there, so all 45 empty builds fall into the
    // single pass() below.
    emptyParams = 45;
    WireGuardJob job = makeJob();
    pass(job);
    EXPECT_EQ(emptyParams, 0);
    EXPECT_EQ(connection.wireguardConfig().config, configText());

    const std::string log = logText();
    // The first failure and then every 20th.
    EXPECT_EQ(count(log, "getWireguard: Unable to get interface parameters, looping to try again later"), 3u);
    EXPECT_THAT(log, HasSubstr("getWireguard: kyvagentV2 returned: {\"wireguard\":\"\""));
    // A shortened reply ends with its full size, so a reader of the log can tell that something
    // was cut.
    EXPECT_THAT(log, HasSubstr(" bytes in all)"));
    EXPECT_THAT(log, Not(HasSubstr(std::string(kLogExcerptBytes, 'x'))));
    size_t longest = 0;
    for (size_t start = 0, end; start < log.size(); start = end + 1) {
        // The last line may have no newline; find then returns npos, and min turns that into the
        // end of the log.
        end = std::min(log.find('\n', start), log.size());
        longest = std::max(longest, end - start);
    }
    // Twice the excerpt leaves room for the text before and after it, yet is far below the 100000
    // characters of the note.
    EXPECT_LT(longest, 2 * kLogExcerptBytes);
}

// The reply and the expected result are JSON texts, compared after parsing, so neither spacing nor
// member order matters. An empty forced value or DNS server means no override.
struct OverrideCase {
    const char* name;
    const char* reply;
    DevOverrides::ForcedNode forced;
    const char* dnsServer;
    bool useLocalDns;
    const char* expected;
};

TEST(WireguardOverridesTest, EachOverrideStandsOnItsOwn)
{
    // In these raw strings \n is the JSON escape and becomes a line break on parsing. An override
    // changes what the reply has: without a connection object none is made up, and an empty DNS
    // server adds no dns member. In the last case $& would stand for the matched text in a regex
    // replacement, so the key must go in literally. The suffix and useLocalDns are added in every
    // case.
    const OverrideCase cases[] = {
        {"no connection object: all but the address still apply",
         R"({"wireguard":"PublicKey = old+/=\nPublicKey = other","ports":["1"],"dns":[]})",
         {"198.18.7.7", "4443", "NEW"},
         "10.8.0.53",
         false,
         R"({"wireguard":"PublicKey = NEW\nPublicKey = NEW","ports":["4443"],"dns":["10.8.0.53"],"dnsSuffix":"s","useLocalDns":false})"},
        {"local DNS kept: the list stays empty",
         R"({"dns":[],"connection":{"connect":["a","b"]}})",
         {"198.18.7.7", "", ""},
         "10.8.0.53",
         true,
         R"({"dns":[],"connection":{"connect":["198.18.7.7"]},"dnsSuffix":"s","useLocalDns":true})"},
        {"a DNS list of the reply stays; a missing one is filled", R"({"dns":["10.1.1.1"]})", {}, "10.8.0.53", false, R"({"dns":["10.1.1.1"],"dnsSuffix":"s","useLocalDns":false})"},
        {"a forced key with a replacement sign is taken as it is", R"({"wireguard":"PublicKey = k"})", {"", "", "$&x"}, "", false, R"({"wireguard":"PublicKey = $&x","dnsSuffix":"s","useLocalDns":false})"},
    };
    for (const OverrideCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = parse(c.reply);
        // Works on the document in place, so the same object is compared below.
        applyWireguardOverrides(document.get(), c.forced.ip, c.forced.port, c.forced.publicKey, c.dnsServer, "s",
                                c.useLocalDns);
        Json expected = parse(c.expected);
        EXPECT_TRUE(json_object_equal(document.get(), expected.get())) << text(document.get());
    }
}

} // namespace
