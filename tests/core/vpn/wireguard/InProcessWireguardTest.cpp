// The in-process WireGuard tunnel through the connection's connect, over
// the WireGuard-NT stand-in (no real device: the ping through the tunnel
// is scripted).
#include "WireguardFixture.h"

using namespace wgtest;

namespace {

const std::string kConfig = "[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = 100.64.0.2\n[Peer]\nPublicKey = " + kPeerKey + "\nAllowedIPs = 10.77.0.0/16\nEndpoint = 198.18.40.2:443\n";

} // namespace

// Runs the connection against simulated commands: kyvsim gives the scripted answers and journals
// what was run, so a test can check the adapter's state as well as the command lines that led to
// it.
class InProcessWireguard : public WireguardTest {
protected:
    void SetUp() override
    {
        WireguardTest::SetUp();
        int status = -1;
        // The argument is the directory that holds the kyvsim binary itself. Since status starts
        // at -1, a run that never sets it fails the assertion too.
        runKyvsim({"install", SimRootGuard::binary("kyvsim").parent_path().string()}, &status);
        ASSERT_EQ(status, 0);
        // Picks the in-process tunnel; the tests of the agent's tunnel save "0" here.
        VTSettings::saveSetting("localForceLegacyWireguard", "1");
        ASSERT_EQ(kyvsim({"cmd", "script", "ping -t -w 1000 192.0.0.1", "--stdout",
                          "Reply from 192.0.0.1: bytes=32 time<1ms TTL=64\r\n"}),
                  0);
    }

    void prepare(VTVPNConn& connection, const std::vector<std::string>& dns)
    {
        // Keeps a failed attempt to WireGuard; with "0" OpenVPN would be tried next.
        connection.setVpnRestrict("1");
        connection.setWireguardPorts({"51820"});
        connection.setWireguardConfig({kConfig, "", ""});
        connection.setWireguardDnsServers(dns);
        connection.setDnsSuffix("corp.example");
    }

    std::string journal(const std::string& program) { return kyvsimOut({"cmd", "journal", program}); }
};

TEST_F(InProcessWireguard, TheTunnelComesUpReportsAndGoesDown)
{
    // Declared before the connection and so destroyed after it, since the connection is started
    // with this owner.
    BridgeOwner owner;
    VTVPNConn connection;
    prepare(connection, {"100.64.0.1", "100.64.0.53"});
    start(connection, owner);
    // Stays open from before the connect until after the disconnect, as the lines checked at the
    // end come from both.
    ConsoleLogCapture log;
    ASSERT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20"));
    EXPECT_EQ(connection.getVpnState(), VpnConnected);

    const std::string adapters = kyvsimOut({"adapter", "list"});
    EXPECT_NE(adapters.find("\"KYVTramvex\" \"KYVTramvex Tunnel\""), std::string::npos) << adapters;
    EXPECT_NE(adapters.find("suffix=corp.example"), std::string::npos) << adapters;
    // index=0 and index=1 both mean the first position.
    EXPECT_NE(adapters.find("    dns 100.64.0.53\n    dns 100.64.0.1\n"), std::string::npos) << adapters;
    const std::string netsh = journal("netsh");
    // The list is numbered from 0, as the product has always sent it.
    EXPECT_NE(netsh.find("netsh interface ipv4 add dnsserver \"KYVTramvex\" address=\"100.64.0.1\" index=0"), std::string::npos) << netsh;
    EXPECT_NE(netsh.find("netsh interface ipv4 add dnsserver \"KYVTramvex\" address=\"100.64.0.53\" index=1"), std::string::npos) << netsh;

    // The peer's counters and endpoint, every ten steps.
    EXPECT_GE(owner.waitForReport(R"({"in":"0","out":"0"})", "198.18.40.2"), 0);

    // Marks where the stop's notifications begin, so that the words of the connect are left out of
    // the comparison.
    const size_t before = owner.received().size();
    connection.disconnect();
    EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
    // Nothing waits here: the adapter and its route must be gone when disconnect() returns.
    EXPECT_EQ(kyvsimOut({"adapter", "list"}).find("KYVTramvex"), std::string::npos);
    EXPECT_EQ(kyvsimOut({"route", "list"}).find("10.77.0.0"), std::string::npos);
    const std::string powershell = journal("powershell");
    EXPECT_NE(powershell.find("Set-SmbClientConfiguration -Force -EnableMultiChannel $True"), std::string::npos) << powershell;
    // The wait comes before the words are gathered; gathered earlier, they could lack the last
    // one.
    ASSERT_GE(owner.waitFor(VpnNotify::kStatusWord, StatusDisconnected, before), 0);
    std::vector<int> words;
    const auto received = owner.received();
    for (size_t i = before; i < received.size(); ++i) {
        if (received[i].code == VpnNotify::kStatusWord)
            words.push_back(received[i].value);
    }
    // One pair only. The agent's tunnel gives two, because its own stop is followed by the
    // connection's.
    EXPECT_EQ(words, (std::vector<int>{StatusExiting, StatusDisconnected}));
    EXPECT_TRUE(log.contains("connectToVPN: force wireguard sentrel"));
    EXPECT_TRUE(log.contains("FIREWALL: Adding WFP firewall filter rules for WireGuard"));
    EXPECT_TRUE(log.contains("FIREWALL: Removing firewall wireguard port filter rules"));
    EXPECT_TRUE(log.contains("connectToWireguardServer: Starting ping check"));
    EXPECT_TRUE(log.contains("connectToWireguardServer: WireGuard is connected, so notifying gui"));
    EXPECT_FALSE(log.contains(kPrivateKey));
    connection.cleanup();
}

TEST_F(InProcessWireguard, ADnsServerTheAdapterRefusesOrThatIsNoAddressFailsTheAttempt)
{
    const struct {
        const char* name;
        std::vector<std::string> dns;
        std::vector<std::string> script;
        std::vector<std::string> lines;
        // Serves two checks: whether the ping of the DNS server ran, and whether netsh was asked
        // to add a server at all.
        bool pinged;
    } cases[] = {
        {"refused by netsh", {"100.64.0.1"}, {"cmd", "script", "netsh interface ipv4 add dnsserver*", "--stdout", "The configured DNS server is incorrect or does not exist.\r\n"}, {"afterWireguardConnected: ping server: "}, true},
        {"not an address", {"100.64.0.1 & calc.exe"}, {}, {"afterWireguardConnected: refusing dns server that is not an IPv4 address: 100.64.0.1 & calc.exe"}, false},
    };
    for (const auto& c : cases) {
        // Clears the journal alone, so commands of the case before are not found again while the
        // scripted tunnel ping stays.
        ASSERT_EQ(kyvsim({"cmd", "clear", "--journal"}), 0) << c.name;
        if (!c.script.empty()) {
            ASSERT_EQ(kyvsim(c.script), 0) << c.name;
        }
        // The refused server's ping, answered at once.
        ASSERT_EQ(kyvsim({"cmd", "script", "ping -n 5 100.64.0.1", "--stdout", "Request timed out.\r\n", "--exit", "1"}), 0);
        BridgeOwner owner;
        VTVPNConn connection;
        prepare(connection, c.dns);
        start(connection, owner);
        ConsoleLogCapture log;
        // Run beside the test because a failed attempt does not return at once: it reports the
        // failure and then waits, until cleanup() ends that wait.
        auto attempt = connectAsync(connection);
        EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnConnectionFailed), 0) << c.name;
        connection.cleanup();
        ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
        EXPECT_FALSE(attempt.get()) << c.name;
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
        EXPECT_TRUE(log.contains("connectToWireguardServer: Failed to set dns or net connection profile for wireguard, trying backup config next")) << c.name;
        const std::string ping = journal("ping");
        EXPECT_EQ(ping.find("ping -n 5 100.64.0.1") != std::string::npos, c.pinged) << c.name << "\n"
                                                                                    << ping;
        // A refused entry reaches no command line.
        EXPECT_EQ(journal("netsh").find("dnsserver") != std::string::npos, c.pinged) << c.name;
        // The orchestration's stop took the adapter away.
        EXPECT_EQ(kyvsimOut({"adapter", "list"}).find("KYVTramvex"), std::string::npos) << c.name;
        // Without --journal the scripted answers go as well. That removes this case's netsh
        // refusal, but also the tunnel ping, which is therefore scripted again for the next case.
        ASSERT_EQ(kyvsim({"cmd", "clear"}), 0) << c.name;
        ASSERT_EQ(kyvsim({"cmd", "script", "ping -t -w 1000 192.0.0.1", "--stdout",
                          "Reply from 192.0.0.1: bytes=32 time<1ms TTL=64\r\n"}),
                  0);
    }
}
