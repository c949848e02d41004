// The WireGuard tunnel the agent runs, against a scripted bridge.
#include "WireguardFixture.h"

using namespace wgtest;
using Reply = TestBackend::Reply;

namespace {

const std::string kProfile = R"({"ports":["51820"],"dnsSuffix":"corp.example","useLocalDns":false})";
// The counters of an agent that holds the tunnel.
const std::string kStats = R"({"rx":1,"tx":2,"lastHandshake":1766000000,"ip":"198.18.40.2","port":51820})";

size_t countRequests(const TestBackend& bridge, const std::string& path)
{
    size_t count = 0;
    for (const auto& request : bridge.requests())
        count += request.path == path ? 1 : 0;
    return count;
}

} // namespace

class AgentWireguard : public WireguardTest {
protected:
    void SetUp() override
    {
        WireguardTest::SetUp();
        VTSettings::saveSetting("heartbeatSucceeded", "1");
        VTSettings::saveSetting("localForceLegacyWireguard", "0");
        addBridge(owner);
        owner.bridge->route("POST", "/sase/connect", Reply(200));
        owner.bridge->route("POST", "/sase/disconnect", Reply(200));
        owner.bridge->route("POST", "/sase/getstats", Reply(200, kStats));
        connection.setWireguardPorts({"51820"});
        connection.setAgentWireguardConfig(kProfile);
    }
    void TearDown() override { connection.cleanup(); }

    BridgeOwner owner;
    VTVPNConn connection;
};

TEST_F(AgentWireguard, TheProfileIsPostedAndTheStatusPolledUntilSuccess)
{
    owner.bridge->route("POST", "/sase/getconnectstatus", {Reply(200, "CONNECTING"), Reply(200, "CONNECTING"), Reply(200, "SUCCESS")});
    start(connection, owner);
    ConsoleLogCapture log;
    ASSERT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20"));
    EXPECT_EQ(connection.getVpnState(), VpnConnected);
    EXPECT_EQ(connection.getConnectionType(), VpnType::WireGuard);

    // The statistics thread may have asked for the counters meanwhile.
    std::vector<TestBackend::Request> requests;
    for (const auto& request : owner.bridge->requests()) {
        if (request.path != "/sase/getstats")
            requests.push_back(request);
    }
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/sase/connect");
    EXPECT_EQ(requests[0].body, kProfile);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/sase/getconnectstatus");
        EXPECT_EQ(requests[i].body, "{}");
    }
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.query, "refreshCache=1");
    }
    // Connected from the moment the bridge took the profile.
    EXPECT_GE(owner.waitFor(VpnNotify::kStatusWord, StatusConnected), 0);
    EXPECT_TRUE(log.contains("kyvAgentV2ConnectToWireguardServer: SaseConnectSuccess"));
    EXPECT_TRUE(log.contains("kyvAgentV2ConnectToWireguardServer: SaseConnectInProgress"));
    EXPECT_TRUE(log.contains("kyvAgentV2WireguardConnectStatus: stat: SUCCESS"));
}

// An agent whose tunnel is up when it took the profile is asked at once:
// with an interval no test could wait for, the connect still ends.
TEST_F(AgentWireguard, TheFirstStatusIsAskedAtOnce)
{
    owner.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "SUCCESS"));
    VTVPNConn::WireguardPacing pacing = fastPacing();
    pacing.statusPoll = std::chrono::hours(1);
    start(connection, owner, pacing);
    auto attempt = connectAsync(connection);
    // A limit against a hang only; the clean-up ends a poll that waits.
    const bool ended = attempt.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!ended)
        connection.cleanup();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(attempt.get());
    EXPECT_EQ(countRequests(*owner.bridge, "/sase/getconnectstatus"), 1u);
}

TEST_F(AgentWireguard, FailedAttemptsEndAsTheAgentSaysAndTheNextTypeIsTried)
{
    const std::vector<Reply> failing(5, Reply(503, "Internal service error"));
    const struct {
        const char* name;
        const char* restrict;
        Reply connect;
        std::vector<Reply> statuses;
        VTVPNConn::WireguardPacing pacing;
        bool connects;
        size_t statusRequests;
        std::vector<std::string> lines;
    } cases[] = {
        {"unknown word", "1", Reply(200), {Reply(200, "UNKNOWN")}, fastPacing(), false, 1, {"kyvAgentV2ConnectToWireguardServer: unknown status state"}},
        {"agent failed", "1", Reply(200), {Reply(200, "CONNECTING"), Reply(200, "FAIL")}, fastPacing(), false, 2, {"kyvAgentV2ConnectToWireguardServer: SaseConnectFailed"}},
        // Five failed requests are tolerated; the sixth reply's body is judged.
        {"six failed requests", "1", Reply(200), [&] {
             auto replies = failing;
             replies.push_back(Reply(503, "SUCCESS"));
             return replies;
         }(),
         fastPacing(),
         true,
         6,
         {"kyvAgentV2ConnectToWireguardServer: failed to get connection status"}},
        // The agent's bridge refuses the profile: OpenVPN comes next.
        {"profile refused", "0", Reply(503, "Internal service error"), {}, fastPacing(), false, 0, {"kyvAgentV2WireguardConnect: failed", "kyvAgentV2ConnectToWireguardServer: configuration send failed", "connectToVPN: Launching wireguard failed, trying ovpn config next"}},
        {"poll limit", "1", Reply(200), {Reply(200, "CONNECTING")}, [] {
             auto pacing = fastPacing();
             pacing.statusLimit = std::chrono::milliseconds(100);
             return pacing;
         }(),
         false,
         0,
         {"kyvAgentV2ConnectToWireguardServer: giving up waiting for the agent's tunnel"}},
        // No profile from the back end: nothing is posted.
        {"no profile", "1", Reply(200), {}, fastPacing(), false, 0, {"kyvAgentV2WireguardConnect: empty wireguard API respnose", "kyvAgentV2ConnectToWireguardServer: configuration send failed"}},
    };
    for (const auto& c : cases) {
        BridgeOwner caseOwner;
        addBridge(caseOwner);
        caseOwner.bridge->route("POST", "/sase/connect", c.connect);
        caseOwner.bridge->route("POST", "/sase/disconnect", Reply(200));
        caseOwner.bridge->route("POST", "/sase/getstats", Reply(200, kStats));
        if (!c.statuses.empty())
            caseOwner.bridge->route("POST", "/sase/getconnectstatus", c.statuses);
        VTVPNConn caseConnection;
        caseConnection.setVpnRestrict(c.restrict);
        caseConnection.setWireguardPorts({"51820"});
        caseConnection.setAgentWireguardConfig(std::string(c.name) == "no profile" ? "" : kProfile);
        start(caseConnection, caseOwner, c.pacing);
        ConsoleLogCapture log;
        if (c.connects) {
            EXPECT_TRUE(caseConnection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20")) << c.name;
        } else {
            auto attempt = connectAsync(caseConnection);
            EXPECT_GE(caseOwner.waitFor(VpnNotify::kState, VpnConnectionFailed), 0) << c.name;
            caseConnection.cleanup();
            ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
            EXPECT_FALSE(attempt.get()) << c.name;
        }
        if (c.statusRequests > 0 || std::string(c.name) == "profile refused") {
            EXPECT_EQ(countRequests(*caseOwner.bridge, "/sase/getconnectstatus"), c.statusRequests) << c.name;
        }
        if (std::string(c.name) == "no profile") {
            EXPECT_EQ(countRequests(*caseOwner.bridge, "/sase/connect"), 0u) << c.name;
        }
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
        if (!c.connects && c.statusRequests > 0) {
            // Connected when the profile was taken, then Disconnected.
            const auto words = caseOwner.statusWords();
            const auto connected = std::find(words.begin(), words.end(), StatusConnected);
            ASSERT_NE(connected, words.end()) << c.name;
            EXPECT_NE(std::find(connected, words.end(), StatusDisconnected), words.end()) << c.name;
        }
        EXPECT_EQ(caseOwner.refreshes, std::string(c.restrict) == "0" ? 1 : 0) << c.name;
        caseConnection.cleanup();
    }
}

// A failed attempt waits before it reports; the agent answering again ends
// that wait, so the next attempt follows at once.
TEST_F(AgentWireguard, TheWaitAfterAFailedAttemptEndsWhenTheAgentIsBack)
{
    owner.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "FAIL"));
    connection.setVpnRestrict("1");
    start(connection, owner);
    ConsoleLogCapture log;
    auto attempt = connectAsync(connection);
    ASSERT_GE(owner.waitFor(VpnNotify::kState, VpnConnectionFailed), 0);
    // The wait begins just after the failure is reported; a call before it
    // changes nothing, so it is repeated until the attempt returns.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (attempt.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < limit)
        connection.endPacing();
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the wait did not end before the shortest pause would have";
    EXPECT_FALSE(attempt.get());
    EXPECT_TRUE(log.contains("connectToVPN: the agent answers again, trying again now"));
}

TEST_F(AgentWireguard, AStopEndsAPollThatWouldGoOnForever)
{
    owner.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "CONNECTING"));
    connection.setVpnRestrict("1");
    start(connection, owner);
    ConsoleLogCapture log;
    auto attempt = connectAsync(connection);
    // The profile and two status requests.
    ASSERT_TRUE(owner.bridge->waitForRequests(3, std::chrono::seconds(60)));
    connection.cleanup();
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(attempt.get());
    EXPECT_TRUE(log.contains("kyvAgentV2ConnectToWireguardServer: giving up waiting for the agent's tunnel"));
    EXPECT_GE(countRequests(*owner.bridge, "/sase/disconnect"), 2u);
}

TEST_F(AgentWireguard, TheAgentsCountersReachTheFrontEndsAsUnsignedNumbers)
{
    owner.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "SUCCESS"));
    start(connection, owner);
    ConsoleLogCapture log;
    ASSERT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20"));

    const struct {
        const char* name;
        Reply reply;
        std::string counts;
        std::string address;
    } cases[] = {
        {"above 32 bits", Reply(200, R"({"rx":5000000000,"tx":12,"lastHandshake":18446744062065078016,"ip":"198.18.40.2"})"),
         R"({"in":"5000000000","out":"12"})", "198.18.40.2"},
        // Nothing read: zeros, and the endpoint of the last report.
        {"not json", Reply(200, "SUCCESS"), R"({"in":"0","out":"0"})", "198.18.40.2"},
        {"the whole unsigned range", Reply(200, R"({"rx":7,"tx":18446744073709551615,"ip":"198.18.40.4","port":443})"),
         R"({"in":"7","out":"18446744073709551615"})", "198.18.40.4"},
        {"negative and wrong types are absent", Reply(200, R"({"rx":-1,"tx":"9","lastHandshake":1766000000,"ip":"198.18.40.3","port":51820})"),
         R"({"in":"0","out":"0"})", "198.18.40.3"},
        // A failed request still reports, with nothing read (the last case:
        // a second refusal in a row ends the tunnel).
        {"bridge error", Reply(503, "Internal service error"), R"({"in":"0","out":"0"})", "198.18.40.3"},
    };
    size_t from = owner.received().size();
    for (const auto& c : cases) {
        owner.bridge->route("POST", "/sase/getstats", c.reply);
        // Reports of the earlier reply may still come first.
        const int report = owner.waitForReport(c.counts, c.address, from);
        ASSERT_GE(report, 0) << c.name;
        from = static_cast<size_t>(report) + 2;
    }
    EXPECT_TRUE(log.contains("wgStats: Rx: 5000000000 Tx: 12 IP: 198.18.40.2 Port: -1 LastHandshake: 18446744062065078016"));
    EXPECT_TRUE(log.contains("kyvAgentV2WireguardGetStats: failed to get in from response"));
    EXPECT_TRUE(log.contains("kyvAgentV2WireguardGetStats: failed to parse response"));
}

TEST_F(AgentWireguard, AStopPostsTheDisconnectTwiceAndEndsDisconnected)
{
    owner.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "SUCCESS"));
    start(connection, owner);
    ASSERT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20"));
    const size_t before = owner.received().size();
    connection.disconnect();
    EXPECT_EQ(countRequests(*owner.bridge, "/sase/disconnect"), 2u);
    EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
    // The agent's stop, then the connection's own: two Disconnected words.
    const int first = owner.waitFor(VpnNotify::kStatusWord, StatusDisconnected, before);
    ASSERT_GE(first, 0);
    ASSERT_GE(owner.waitFor(VpnNotify::kStatusWord, StatusDisconnected, static_cast<size_t>(first) + 1), 0);
    std::vector<int> words;
    const auto received = owner.received();
    for (size_t i = before; i < received.size(); ++i) {
        if (received[i].code == VpnNotify::kStatusWord)
            words.push_back(received[i].value);
    }
    EXPECT_EQ(words, (std::vector<int>{StatusExiting, StatusDisconnected, StatusExiting, StatusDisconnected}));
}

// An agent killed or restarted while connected takes its tunnel with it:
// the counters refused while the agent says it holds no tunnel, refused
// twice in a row, or the heartbeat that gave the bridge up, end the
// connection as lost, and the server reconnects.
TEST_F(AgentWireguard, AnAgentThatNoLongerHoldsTheTunnelEndsTheConnection)
{
    const auto refuseCounters = [](BridgeOwner& o) {
        o.bridge->route("POST", "/sase/getstats", Reply(503, "SASEGetStats: called when not connected"));
    };
    const struct {
        const char* name;
        std::function<void(BridgeOwner&)> loss;
        const char* line;
        // Counter requests refused before the loss is seen; -1: not counted.
        int refused;
    } cases[] = {
        {"agent restarted", [&](BridgeOwner& o) {
             refuseCounters(o);
             o.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "FAIL"));
         },
         "wgStats: the agent holds no tunnel", 1},
        {"counters refused", refuseCounters, "wgStats: the agent's tunnel is down, the connection is lost", 2},
        {"bridge given up", [](BridgeOwner&) { VTSettings::saveSetting("heartbeatSucceeded", "0"); }, "wgStats: the heartbeat gave up the agent's bridge", -1},
    };
    for (const auto& c : cases) {
        VTSettings::saveSetting("heartbeatSucceeded", "1");
        BridgeOwner caseOwner;
        addBridge(caseOwner);
        caseOwner.bridge->route("POST", "/sase/connect", Reply(200));
        caseOwner.bridge->route("POST", "/sase/disconnect", Reply(200));
        caseOwner.bridge->route("POST", "/sase/getconnectstatus", Reply(200, "SUCCESS"));
        caseOwner.bridge->route("POST", "/sase/getstats", Reply(200, kStats));
        VTVPNConn caseConnection;
        caseConnection.setWireguardPorts({"51820"});
        caseConnection.setAgentWireguardConfig(kProfile);
        start(caseConnection, caseOwner);
        ConsoleLogCapture log;
        ASSERT_TRUE(caseConnection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20")) << c.name;
        // Reports while the agent holds the tunnel change nothing.
        const int reported = caseOwner.waitForReport(R"({"in":"1","out":"2"})", "198.18.40.2");
        ASSERT_GE(reported, 0) << c.name;
        EXPECT_EQ(caseConnection.getVpnState(), VpnConnected) << c.name;
        // Requests that reached the bridge before the loss were answered.
        const size_t answered = countRequests(*caseOwner.bridge, "/sase/getstats");
        c.loss(caseOwner);
        EXPECT_GE(caseOwner.waitFor(VpnNotify::kState, VpnAbnormallyDisconnected, static_cast<size_t>(reported)), 0) << c.name;
        EXPECT_EQ(caseConnection.getVpnState(), VpnAbnormallyDisconnected) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        if (c.refused >= 0) {
            EXPECT_EQ(countRequests(*caseOwner.bridge, "/sase/getstats") - answered, static_cast<size_t>(c.refused))
                << c.name;
        }
        caseConnection.cleanup();
        EXPECT_EQ(caseConnection.getVpnState(), VpnDisconnected) << c.name;
    }
}
