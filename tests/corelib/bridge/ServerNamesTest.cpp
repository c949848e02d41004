/*
 * Runs the server name lookup against two loopback servers, the agent's bridge and the back end,
 * and checks which names come out. The heartbeatSucceeded setting decides whether the bridge is
 * asked. A usable document from either one supplies the names, and entries it lacks keep their
 * built-in defaults. When neither gives a usable name, the result consists of defaults and a
 * message with the reason. The tests also count the requests, to show that a failed answer isn't
 * asked for again.
 */
#include "CurlBridgeFixture.h"
#include "support/ConsoleLogCapture.h"

#include "corelib/KYVAPIs.h"

#include <gmock/gmock.h>

using namespace httptest;
using bridgetest::CurlBridgeFixture;

namespace {

// Each entry has its own host, so a getter that reads the wrong key is noticed.
const char* const kBackendDocument =
    R"({"names":["api.backend.test"],"ws":["ws.backend.test"],"auth":["auth.backend.test"],)"
    R"("thrust":["thrust.backend.test"],"download":["dl.backend.test"],"fleet":["fleet.backend.test:8220"]})";
// It leaves out auth, thrust, download and fleet to show what fills the gaps, and lists two names
// to show that the first is used.
const char* const kAgentDocument = R"({"names":["api.agent.test","second.test"],"ws":["ws.agent.test"]})";

class ServerNamesDiscovery : public CurlBridgeFixture {
protected:
    void SetUp() override
    {
        CurlBridgeFixture::SetUp();
        // The sleeper returns at once, so a retry wait costs no real time. The timing is shared by
        // the whole process, which is why TearDown puts the normal one back.
        KYVAPIs::setRetryTiming({[](std::chrono::milliseconds) {}, [] { return 1; }});
    }
    void TearDown() override { KYVAPIs::setRetryTiming({}); }

    void agentLink(bool on) { VTSettings::saveSetting("heartbeatSucceeded", on ? "1" : "0"); }

    ServerNames discover()
    {
        // The callbacks do nothing or give a fixed answer, so the outcome depends only on the two
        // servers, the saved settings and the client.
        return KYVAPIs::getServerNames(
            *curl, "", [](int, int64_t, const char*) {}, [] { return false; }, [] {}, [] { return true; },
            [] { return true; }, [] {}, [] {}, [](ApiId) { return false; });
    }

    void backendAnswers(TestBackend::Reply reply) { backend.route("GET", "/v1/agent/servername", std::move(reply)); }

    // The fleet default is the same host as the server name default, not a host of its own.
    static void expectDefaults(const ServerNames& names, const std::string& message)
    {
        EXPECT_TRUE(names.usedDefaults());
        EXPECT_EQ(names.getMessage(), message);
        EXPECT_EQ(names.getServerName(), "api.kyv-connect.invalid");
        EXPECT_EQ(names.getWebsocket(), "ws.kyv-connect.invalid");
        EXPECT_EQ(names.getAuth(), "auth.kyv-connect.invalid");
        EXPECT_EQ(names.getThrust(), "public-api.kyv-connect.invalid");
        EXPECT_EQ(names.getDownload(), "download.kyv-connect.invalid");
        EXPECT_EQ(names.getFleet(), "api.kyv-connect.invalid");
    }
};

TEST_F(ServerNamesDiscovery, AgentWithoutTheRouteFallsBackToTheBackEnd)
{
    // The link is on but the bridge has no route for /serverNames, so it answers 404 and the names
    // must come from the back end.
    agentLink(true);
    backendAnswers({200, kBackendDocument});
    ::ConsoleLogCapture captured;
    const ServerNames names = discover();
    EXPECT_FALSE(names.usedDefaults());
    EXPECT_EQ(names.getMessage(), "");
    EXPECT_EQ(names.getServerName(), "api.backend.test");
    EXPECT_EQ(names.getWebsocket(), "ws.backend.test");
    EXPECT_EQ(names.getAuth(), "auth.backend.test");
    EXPECT_EQ(names.getThrust(), "thrust.backend.test");
    EXPECT_EQ(names.getDownload(), "dl.backend.test");
    EXPECT_EQ(names.getFleet(), "fleet.backend.test:8220");
    EXPECT_TRUE(captured.contains("get: kyvagentv2 bad return code: 404"));
    EXPECT_TRUE(captured.contains("get: kyvagentv2 bad return resp: "));
    EXPECT_TRUE(captured.contains("DDOS:servername:FAIL:call kyvagentv2"));

    const auto asked = bridge->requests();
    // The bridge is asked once: its 404 leads straight to the back end and not to a retry.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].target, "/serverNames");
    // The bridge expects a hash of the UDID and the shared constant, not the bearer token that
    // goes to the back end.
    EXPECT_EQ(asked[0].header("Authorization"), expectedAuthorization());
}

TEST_F(ServerNamesDiscovery, AgentDocumentWinsOverAFailingBackEnd)
{
    agentLink(true);
    bridge->route("POST", "/serverNames", TestBackend::Reply{200, kAgentDocument});
    backendAnswers({500});
    const ServerNames names = discover();
    EXPECT_FALSE(names.usedDefaults());
    EXPECT_EQ(names.getServerName(), "api.agent.test");
    EXPECT_EQ(names.getWebsocket(), "ws.agent.test");
    // The agent's document has no auth entry, so the built-in default stays. Fleet is different:
    // without an entry it takes the server name found, here api.agent.test.
    EXPECT_EQ(names.getAuth(), "auth.kyv-connect.invalid");
    EXPECT_EQ(names.getFleet(), "api.agent.test");
    // The back end is still asked, once.
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(ServerNamesDiscovery, AgentLinkOffAsksOnlyTheBackEnd)
{
    agentLink(false);
    backendAnswers({200, kBackendDocument});
    EXPECT_EQ(discover().getServerName(), "api.backend.test");
    // The bridge is running and could answer, so the empty list shows that the setting alone kept
    // it from being asked.
    EXPECT_TRUE(bridge->requests().empty());
}

TEST_F(ServerNamesDiscovery, DefaultsWithTheirMessage)
{
    agentLink(false);
    struct Case {
        TestBackend::Reply reply;
        std::string message;
    };
    // The first message goes with an error status or text that isn't JSON, the second with JSON
    // that holds no usable name. The 500 case carries a good document to show that the status
    // decides before the body is looked at. A string in place of the list, an empty list and a
    // missing key all count as no name.
    const Case cases[] = {
        {{500, kBackendDocument}, "unable to get servername, using default"},
        {{404}, "unable to get servername, using default"},
        {{200, "not json"}, "unable to get servername, using default"},
        {{200, R"({"names":"api.backend.test"})"}, "unable to get servername from response, using default"},
        {{200, R"({"names":[]})"}, "unable to get servername from response, using default"},
        {{200, R"({"ws":["ws.backend.test"]})"}, "unable to get servername from response, using default"},
        // Names that would change the URLs the token is sent to.
        {{200, R"({"names":["evil.test/steal?x="]})"}, "unable to get servername from response, using default"},
        {{200, R"({"names":["user@evil.test"]})"}, "unable to get servername from response, using default"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the count of 1 below belongs to this case alone.
        backend.clearRequests();
        backendAnswers(c.reply);
        expectDefaults(discover(), c.message);
        EXPECT_EQ(backend.requests().size(), 1u) << c.reply.body;
    }
}

TEST_F(ServerNamesDiscovery, NamesAloneFillTheFleetAndKeepTheOtherDefaults)
{
    agentLink(false);
    // Only names is usable here: ws is a string where a list is expected, and the auth host
    // contains a space. Each bad entry falls back to its own default without spoiling the rest, so
    // usedDefaults() stays false and the message stays empty.
    backendAnswers({200, R"({"names":["api.only.test"],"ws":"ws.string.test","auth":["bad host"]})"});
    const ServerNames names = discover();
    EXPECT_FALSE(names.usedDefaults());
    EXPECT_EQ(names.getMessage(), "");
    EXPECT_EQ(names.getServerName(), "api.only.test");
    EXPECT_EQ(names.getFleet(), "api.only.test");
    EXPECT_EQ(names.getWebsocket(), "ws.kyv-connect.invalid");
    EXPECT_EQ(names.getAuth(), "auth.kyv-connect.invalid");
    EXPECT_EQ(names.getThrust(), "public-api.kyv-connect.invalid");
    EXPECT_EQ(names.getDownload(), "download.kyv-connect.invalid");
}

} // namespace
