/*
 * Runs VTVPNConn::connectToVPN() with scripted tunnel backends and checks which tunnel types are
 * tried, in which order, and what is logged and notified. backendScript() is shared state: a test
 * sets there what may connect and reads back the attempts and stops. The order of calls is to
 * configure the connection, start() it with its owner, connect, and call cleanup() at the end.
 * Notifications are awaited through the owner, while log lines are read from a ConsoleLogCapture
 * that has to exist before the call it watches.
 */
#include "VpnFixture.h"

class Orchestration : public VpnTest { };

// No backend is told to connect, so each case runs through all the types it allows and ends in
// failure. The attempts list is compared whole and thus proves the order as well as the absence of
// skipped types.
TEST_F(Orchestration, TheTunnelTypesAreTriedInOrderAsRestrictionModesAndAgentLinkAllow)
{
    const std::string wgSkipped = "connectToVPN: Skipping wireguard since it's disabled for this device or OS not supported";
    const std::string wgRestricted = "connectToVPN: Skipping wireguard because of vpnRestrict";
    const std::string agentDown = "connectToVPN: Skipping wireguard because of quellix comms are down";
    const std::string legacy = "connectToVPN: force wireguard sentrel";
    const std::string ovpnRestricted = "connectToVPN: Skipping OVPN because of vpnRestrict";
    const std::string ipsecRestricted = "connectToVPN: Skipping IPSec because of vpnRestrict";
    // restrict names the one type allowed, 1 for WireGuard, 2 for OpenVPN and 3 for IPsec, with 0
    // for no limit. modes is a second, independent filter: 7 lets all three through, 6 leaves
    // WireGuard out.
    const struct {
        const char* name;
        const char* restrict;
        int modes;
        bool agentUp;
        bool forceLegacy;
        std::vector<std::string> attempts;
        std::vector<std::string> lines;
        VpnType lastType;
    } cases[] = {
        // The agent path ends WireGuard at its first failed port.
        {"none", "0", 7, true, false, {"wireguard 51820", "openvpn", "ipsec gw.example"}, {"connectToVPN: Launching wireguard failed, trying ovpn config next"}, VpnType::IPsec},
        {"wireguard only", "1", 7, true, false, {"wireguard 51820"}, {ovpnRestricted, ipsecRestricted}, VpnType::IPsec},
        {"openvpn only", "2", 7, true, false, {"openvpn"}, {wgRestricted, ipsecRestricted}, VpnType::IPsec},
        {"ipsec only", "3", 7, true, false, {"ipsec gw.example"}, {wgRestricted, ovpnRestricted}, VpnType::IPsec},
        {"no wireguard mode", "0", 6, true, false, {"openvpn", "ipsec gw.example"}, {wgSkipped}, VpnType::IPsec},
        {"agent link down", "0", 7, false, false, {"openvpn", "ipsec gw.example"}, {agentDown}, VpnType::IPsec},
        // In process every port is tried; a port that is no number is skipped.
        {"force legacy", "0", 7, true, true, {"wireguard 51820", "wireguard 443", "openvpn", "ipsec gw.example"}, {legacy, "connectToVPN: skipping wireguard port that is not a number: udp", "connectToVPN: Wireguard failed to connect on port: 443"}, VpnType::IPsec},
    };
    for (const auto& c : cases) {
        // Attempts pile up in the shared script, so each case has to start with a fresh one.
        backendScript() = BackendScript{};
        VTSettings::saveSetting("heartbeatSucceeded", c.agentUp ? "1" : "0");
        VTSettings::saveSetting("localForceLegacyWireguard", c.forceLegacy ? "1" : "0");
        // Declared before the connection and so destroyed after it: the owner is still there while
        // the connection goes away.
        TestOwner owner;
        VTVPNConn connection;
        connection.setVpnRestrict(c.restrict);
        connection.setVpnModes(c.modes);
        // The middle entry is no number. In process it is skipped and 443 is still tried; over the
        // agent path the failure on 51820 ends WireGuard before it is reached.
        connection.setWireguardPorts({"51820", "udp", "443"});
        start(connection, owner);
        {
            ConsoleLogCapture log;
            EXPECT_FALSE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20")) << c.name;
            for (const auto& line : c.lines)
                EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
            EXPECT_TRUE(log.contains("connectToVpn: Gateway ip address is 192.168.1.1")) << c.name;
            EXPECT_TRUE(log.contains("Result of deleting primary .ovpn file after failing to connect to it ")) << c.name;
        }
        EXPECT_EQ(backendScript().attempts, c.attempts) << c.name;
        // The type ends at IPsec even where IPsec was restricted, since the round moves on to it
        // before skipping it.
        EXPECT_EQ(connection.getConnectionType(), c.lastType) << c.name;
        // One refresh of the OpenVPN configuration is asked for exactly where OpenVPN is tried, at
        // 0 and 2. The std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(owner.refreshes, c.restrict == std::string("0") || c.restrict == std::string("2") ? 1 : 0) << c.name;
        // Connecting first, Connection Failed last.
        EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnConnecting), 0) << c.name;
        EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnConnectionFailed), 0) << c.name;
        connection.cleanup();
    }
}

TEST_F(Orchestration, AConnectedTunnelNamesItsServerAndDisconnectStopsIt)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    // The backend accepts this port alone, so WireGuard, the first type in the order, succeeds and
    // no other is needed.
    backendScript().wireguardConnectsOn = {443};
    TestOwner owner;
    VTVPNConn connection;
    connection.setWireguardPorts({"443"});
    start(connection, owner);
    EXPECT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
    EXPECT_EQ(connection.getConnectionType(), VpnType::WireGuard);
    EXPECT_EQ(connection.getVpnState(), VpnConnected);
    EXPECT_EQ(connection.connectedServer(), (ServerRecord{"gw.example", 443}));
    // Watching the network starts once for the established tunnel.
    EXPECT_EQ(owner.watchStarts, 1);

    connection.disconnect();
    // Disconnecting must stop the backend that is running, and stop it once.
    EXPECT_EQ(backendScript().wireguardStops, 1);
    EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnPausing), 0);
    connection.cleanup();
}

TEST_F(Orchestration, WithoutADefaultGatewayNothingIsTried)
{
    // Takes away the simulated default route that the other tests find as 192.168.1.1. Without a
    // gateway the routes cannot be set, so the round has to end before any backend is called.
    ASSERT_EQ(kyvsim({"route", "del", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7"}), 0);
    TestOwner owner;
    VTVPNConn connection;
    start(connection, owner);
    ConsoleLogCapture log;
    EXPECT_FALSE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
    EXPECT_TRUE(log.contains("connectToVPN: Unable to determine gateway ip to add routes manually."));
    EXPECT_TRUE(backendScript().attempts.empty());
    connection.cleanup();
}

TEST_F(Orchestration, TwoSwitchesBackFromIpsecAskForTheSupportScreen)
{
    TestOwner owner;
    VTVPNConn connection;
    connection.setVpnRestrict("0");
    // Leaves OpenVPN and IPsec, the two types that the switching is about.
    connection.setVpnModes(6);
    start(connection, owner);
    // Each failed round raises the IPsec count; at 2 the next round switches
    // back to OpenVPN (the count starts again) and raises the complete count.
    for (int round = 0; round < 2; ++round) {
        ConsoleLogCapture log;
        EXPECT_FALSE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
        EXPECT_FALSE(log.contains("IPSEC failed 3 times")) << round;
    }
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
        // The switch comes in the third round, after two failed ones. It is the first complete
        // switch, so the support screen is not due yet.
        EXPECT_TRUE(log.contains("connectToVPN: IPSEC failed 3 times, switching back to openvpn."));
        EXPECT_FALSE(log.contains("notifying gui to show support screen"));
    }
    // The third round failed too and counts as the first of the new count; this one brings it back
    // to 2, so that the next round switches a second time.
    EXPECT_FALSE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
    ConsoleLogCapture log;
    EXPECT_FALSE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
    EXPECT_TRUE(log.contains("connectToVPN: Unable to connect with openvpn or ipsec twice, notifying gui to show support screen"));
    // The log line alone is not enough: the owner has to receive the request for the screen. The
    // wait covers a delivery after connectToVPN() has returned.
    EXPECT_GE(owner.waitFor(VpnNotify::kSupportScreen, VpnNotify::kSupportScreenValue), 0);
    connection.cleanup();
}
