/*
 * Sends requests from a VTCurl client to a scripted HTTPS bridge and checks both ends: what the
 * bridge recorded, and the status and text the client returned. A request that cannot be set up
 * gives 417 and a failed transfer 503; a refused certificate ends the TLS handshake before any
 * HTTP is sent, so the bridge records nothing. The CA given to setKyvAgentV2CA decides which
 * bridge is accepted, and some tests change it halfway. Heartbeats take the same path but answer
 * only true or false.
 */
#include "CurlBridgeFixture.h"

#include "support/ConsoleLogCapture.h"

#include <gmock/gmock.h>

using namespace httptest;
using bridgetest::CurlBridgeFixture;
using ::testing::HasSubstr;

namespace {

using BridgeClient = CurlBridgeFixture;

TEST_F(BridgeClient, PostCarriesTheAuthorizationValueAndTheBodyToThePinnedUdid)
{
    bridge->route("POST", "/home", TestBackend::Reply{200, "{\"home\":1}"});
    uint32_t status = 0;
    EXPECT_EQ(askBridge("home", "a=1&b=two", false, status), "{\"home\":1}");
    EXPECT_EQ(status, 200u);

    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& post = received[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/home");
    EXPECT_EQ(post.body, "a=1&b=two");
    EXPECT_EQ(post.header("Authorization"), expectedAuthorization());
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    // The UDID is the host name, resolved to loopback without a lookup.
    EXPECT_EQ(post.header("Host"), kUdid + ":" + std::to_string(bridge->port()));
    EXPECT_FALSE(post.hasHeader("User-Agent"));
    EXPECT_FALSE(post.hasHeader("Signature"));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(BridgeClient, RefreshCacheAndEmptyBody)
{
    bridge->route("POST", "/sase/connect", TestBackend::Reply{200, "ok"});
    uint32_t status = 0;
    // The third argument asks for a refresh and becomes the query refreshCache=1. An empty body is
    // still sent as a POST that states a Content-Length of 0.
    askBridge("sase/connect", "", true, status);
    EXPECT_EQ(status, 200u);
    askBridge("sase/connect", "{\"x\":1}", false, status);
    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/sase/connect?refreshCache=1");
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].header("Content-Length"), "0");
    EXPECT_EQ(received[1].target, "/sase/connect");
    EXPECT_EQ(received[1].body, "{\"x\":1}");
}

// The 503 row is the bridge's own answer, passed on with its body. A failed transfer is also
// reported as 503, so only the text can tell the two apart.
TEST_F(BridgeClient, BridgeStatusesAndBodiesComeBackAsTheyAre)
{
    struct Case {
        int status;
        std::string body;
    };
    for (const Case& c : {Case{401, "Unauthorized"}, Case{404, ""}, Case{503, "{\"reason\":\"offline\"}"}, Case{200, ""}}) {
        bridge->route("POST", "/identity", TestBackend::Reply{c.status, c.body});
        uint32_t status = 0;
        EXPECT_EQ(askBridge("identity", "", false, status), c.body) << c.status;
        EXPECT_EQ(status, static_cast<uint32_t>(c.status));
    }
}

TEST_F(BridgeClient, OnlyTheBridgeCaIsTrusted)
{
    // The back end's CA is trusted by the machine, never by the bridge client.
    curl->setKyvAgentV2CA(backend.caPem());
    // Names the right host but holds a certificate from the other CA, so when it is asked in the
    // second half only the issuer can be the reason for the refusal.
    TestBackend impostor(backend.authority(), kUdid, kyv::platform::LoopbackSocket::localHost());
    uint32_t status = 0;
    const std::string text = curl->getKyvAgentV2Response(kUdid, bridge->port(), "home", "", false, status);
    EXPECT_EQ(status, 503u);
    EXPECT_THAT(text, HasSubstr("getKyvAgentV2Response: Could not perform curl operation("));
    EXPECT_TRUE(bridge->requests().empty());

    // A server holding a certificate from another CA is refused too.
    curl->setKyvAgentV2CA(bridgeAuthority.pem());
    curl->getKyvAgentV2Response(kUdid, impostor.port(), "home", "", false, status);
    EXPECT_EQ(status, 503u);
    EXPECT_TRUE(impostor.requests().empty());
}

// The request count shows which calls got through: three at first, still three under the wrong CA,
// four once the right one is back, and still four after the other host name.
TEST_F(BridgeClient, TheNextRequestsGoOverTheKeptConnectionWhileItMatches)
{
    bridge->route("GET", "/heartbeat", TestBackend::Reply{200});
    bridge->route("POST", "/sase/getstats", TestBackend::Reply{200, "{}"});
    uint32_t status = 0;
    EXPECT_TRUE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    EXPECT_EQ(askBridge("sase/getstats", "", true, status), "{}");
    EXPECT_TRUE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    auto received = bridge->requests();
    ASSERT_EQ(received.size(), 3u);
    for (const auto& request : received) {
        EXPECT_EQ(request.connection, received[0].connection) << request.target;
        EXPECT_EQ(request.header("Authorization"), expectedAuthorization()) << request.target;
    }

    // Another CA does not trust the bridge's certificate, open connection
    // or not; the bridge's own CA again does.
    curl->setKyvAgentV2CA(backend.caPem());
    // Sent over the connection opened under the earlier CA, this heartbeat would succeed, so a
    // change of CA must also end the reuse of that connection.
    EXPECT_FALSE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    askBridge("sase/getstats", "", false, status);
    EXPECT_EQ(status, 503u);
    EXPECT_EQ(bridge->requests().size(), 3u);
    curl->setKyvAgentV2CA(bridgeAuthority.pem());
    EXPECT_TRUE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));

    // A kept connection to one host name is not used for another.
    curl->getKyvAgentV2Response("other-device-udid", bridge->port(), "sase/getstats", "", false, status);
    EXPECT_EQ(status, 503u);
    EXPECT_EQ(bridge->requests().size(), 4u);
}

// The CA is the right one here and only the name is wrong. The name is well formed, so the request
// gets past set-up and fails with 503, not 417.
TEST_F(BridgeClient, CertificateMustNameTheHostAsked)
{
    uint32_t status = 0;
    curl->getKyvAgentV2Response("other-device-udid", bridge->port(), "home", "", false, status);
    EXPECT_EQ(status, 503u);
    EXPECT_TRUE(bridge->requests().empty());
}

// In a URL, a:1 would bring a port of its own, user@host would turn user into a login name, and
// the slash and question mark would begin a path and a query. An underscore or a leading hyphen is
// not valid in a host name.
TEST_F(BridgeClient, RequestsThatCannotBeSetUpAnswer417WithoutNetwork)
{
    uint32_t status = 0;
    // Host names that would change the URL or the resolve entry.
    for (const std::string host : {"", "evil.test/x?", "a:1", "user@host", "bad_name", "-lead"}) {
        curl->getKyvAgentV2Response(host, bridge->port(), "home", "", false, status);
        EXPECT_EQ(status, 417u) << host;
    }
    // An empty CA ends the request at set-up instead of leaving the decision to the CAs the
    // machine trusts.
    curl->setKyvAgentV2CA("");
    EXPECT_THAT(askBridge("home", "", false, status), HasSubstr("getKyvAgentV2Response"));
    EXPECT_EQ(status, 417u);
    EXPECT_TRUE(bridge->requests().empty());
}

TEST_F(BridgeClient, NoListenerGives503)
{
    uint32_t status = 0;
    curl->getKyvAgentV2Response(kUdid, 0, "home", "", false, status);
    EXPECT_EQ(status, 503u);
    // The port is read before the local back end is destroyed on return, so it is a number that
    // had a listener a moment ago and has none now.
    const uint16_t closedPort = [] {
        TestBackend gone;
        return gone.port();
    }();
    curl->getKyvAgentV2Response(kUdid, closedPort, "home", "", false, status);
    EXPECT_EQ(status, 503u);
}

TEST_F(BridgeClient, TimeoutFollowsTheRoute)
{
    struct Case {
        std::string route;
        std::string line;
    };
    const Case cases[] = {
        {"collectLogs", "Setting timeout to 300 as collectLogs was called."},
        {"x/collectLogsNow", "Setting timeout to 300 as collectLogs was called."},
        {"elasticfile", "Setting timeout to 120 as elasticfile was called."},
        {"sase/status", "Setting timeout to 120 for: sase/status"},
    };
    // The log line is what shows the chosen timeout, so no route is scripted and the replies are
    // ignored. Part of a route is enough to match: x/collectLogsNow gets the 300 of collectLogs.
    for (const Case& c : cases) {
        ::ConsoleLogCapture captured;
        uint32_t status = 0;
        askBridge(c.route, "", false, status);
        EXPECT_TRUE(captured.contains(c.line)) << c.route;
    }
    ::ConsoleLogCapture captured;
    uint32_t status = 0;
    askBridge("home", "", false, status);
    EXPECT_FALSE(captured.contains("Setting timeout to"));
}

TEST_F(BridgeClient, SecretsStayOutOfTheLog)
{
    ::ConsoleLogCapture captured;
    uint32_t status = 0;
    // This route writes a log line about its timeout, so there is output to search when the checks
    // below run.
    askBridge("collectLogs", "pin=4711secret", false, status);
    curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid);
    EXPECT_FALSE(captured.contains(expectedAuthorization()));
    EXPECT_FALSE(captured.contains(KYVConstants::sharedConstant()));
    EXPECT_FALSE(captured.contains("4711secret"));
}

TEST_F(BridgeClient, HeartbeatIsTrueOnlyFor200)
{
    // The replies are used up in this order, one per request. 204 is a success in HTTP and still
    // gives false.
    bridge->route("GET", "/heartbeat", std::vector<TestBackend::Reply>{{200}, {204}, {401, "no"}});
    EXPECT_TRUE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    EXPECT_FALSE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    EXPECT_FALSE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].header("Authorization"), expectedAuthorization());
    EXPECT_FALSE(received[0].hasHeader("Content-Type"));
}

TEST_F(BridgeClient, HeartbeatUsesTheNameWhenTheUdidIsEmpty)
{
    const std::string name = "bridge-name";
    // The name is also the host asked, so this back end needs a certificate for it; the fixture's
    // bridge is reached by the UDID.
    TestBackend named(bridgeAuthority, name, kyv::platform::LoopbackSocket::localHost());
    named.route("GET", "/heartbeat", TestBackend::Reply{200});
    EXPECT_TRUE(curl->pingKyvAgentV2(name, named.port(), ""));
    ASSERT_EQ(named.requests().size(), 1u);
    // With an empty UDID the name takes its place in the hashed value.
    EXPECT_EQ(named.requests()[0].header("Authorization"), sha256Hex(name + KYVConstants::sharedConstant()));
}

TEST_F(BridgeClient, HeartbeatWithoutCaIsNeverSent)
{
    bridge->route("GET", "/heartbeat", TestBackend::Reply{200});
    curl->setKyvAgentV2CA("");
    ::ConsoleLogCapture captured;
    EXPECT_FALSE(curl->pingKyvAgentV2(kUdid, bridge->port(), kUdid));
    EXPECT_TRUE(captured.contains("pingKyvAgentV2: missing CA"));
    EXPECT_FALSE(curl->pingKyvAgentV2("", bridge->port(), ""));
    EXPECT_TRUE(bridge->requests().empty());
}

} // namespace
