/*
 * Runs the connection's tunnel settings (DNS suffix, SMB multichannel, network category) against a
 * simulated Windows and reads the result back with the kyvsim tool. Each test sets up adapters,
 * faults or stored settings first, then calls the connection, then compares the simulator's lists
 * or its journal of commands. Tests that need a live tunnel script which WireGuard port succeeds
 * before they connect, because the category depends on the connection type and the multichannel
 * restore is tied to the stop.
 */
#include "VpnFixture.h"

#include <memory>

class TunnelSettings : public VpnTest {
protected:
    // A tunnel of the given alias that is up, and a WireGuard connection
    // through the agent on it.
    static void connectWireguard(VTVPNConn& connection, TestOwner& owner)
    {
        // The adapter must be up with its address before the connect. A failed ASSERT here leaves
        // only this helper, not the test that called it, so the test goes on and fails at its own
        // checks.
        ASSERT_EQ(kyvsim({"adapter", "add", "KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53",
                          "--address", "10.200.0.2/32"}),
                  0);
        VTSettings::saveSetting("heartbeatSucceeded", "1");
        // The script lists the ports that succeed and the connection lists the ports it may try.
        // 443 stands in both, so the connect succeeds; a port missing from the script would fail.
        backendScript().wireguardConnectsOn = {443};
        connection.setWireguardPorts({"443"});
        start(connection, owner);
        ASSERT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 443}, "192.168.1.20"));
    }
};

TEST_F(TunnelSettings, TheSuffixGoesOnEveryTunnelAdapterThatExists)
{
    // Of the three adapter names the connection tries, only this one exists. That is why the
    // journal below shows exit codes 1, 0 and 1, and why one failure must not stop the next
    // attempt.
    ASSERT_EQ(kyvsim({"adapter", "add", "KYV Adapter", "--description", "KYV Tunnel", "--type", "53"}), 0);
    VTVPNConn connection;
    {
        ConsoleLogCapture log;
        connection.updateDeviceDnsSuffix("corp.example");
        EXPECT_TRUE(log.contains("updateDeviceDnsSuffix: Setting dns suffix on Tramvex adapter to corp.example"));
        EXPECT_TRUE(log.contains("updateDeviceDnsSuffix: powershell command errors: Set-DnsClient : No MSFT_DNSClient objects found with property 'InterfaceAlias' equal to 'KYVTramvex'"));
        EXPECT_TRUE(log.contains("updateDeviceDnsSuffix: powershell Exit code is 1"));
    }
    // Each journal line is the exit code, a tab and the exact command line. The comparison covers
    // spacing too: the first two commands have two spaces before the suffix, the third has one.
    EXPECT_EQ(kyvsimOut({"cmd", "journal", "powershell"}),
              "1\tpowershell.exe -NonInteractive Set-DNSClient -InterfaceAlias 'KYVTramvex' -ConnectionSpecificSuffix  'corp.example'\n"
              "0\tpowershell.exe -NonInteractive Set-DNSClient -InterfaceAlias 'KYV Adapter' -ConnectionSpecificSuffix  'corp.example'\n"
              "1\tpowershell.exe -NonInteractive Set-DNSClient -InterfaceAlias 'KYV Connection' -ConnectionSpecificSuffix 'corp.example'\n");
    const std::string adapters = kyvsimOut({"adapter", "list"});
    // The search for the suffix starts at the tunnel's own entry, so a suffix on an adapter listed
    // before it cannot satisfy the check.
    const size_t tunnel = adapters.find("\"KYV Adapter\"");
    ASSERT_NE(tunnel, std::string::npos) << adapters;
    EXPECT_NE(adapters.find("suffix=corp.example", tunnel), std::string::npos) << adapters;

    // A suffix PowerShell would read as more than a text runs nothing.
    for (const char* refused : {"corp'; Stop-Computer; '", "corp example"}) {
        ConsoleLogCapture log;
        connection.updateDeviceDnsSuffix(refused);
        EXPECT_TRUE(log.contains("updateDeviceDnsSuffix: refusing dns suffix")) << refused;
    }
    EXPECT_EQ(kyvsimOut({"cmd", "journal", "powershell"}).find("Stop-Computer"), std::string::npos);
    EXPECT_EQ(kyvsimOut({"cmd", "journal", "powershell"}).find("corp example"), std::string::npos);
}

TEST_F(TunnelSettings, MultichannelIsSwitchedOffForTheTunnelOnlyWhenItWasOn)
{
    VTVPNConn connection;
    EXPECT_EQ(kyvsimOut({"smb"}), "EnableMultiChannel True\n");
    // Switching off happens only after the current value was read as True, and the connection
    // remembers that it did so; the restore depends on that memory.
    connection.setSmbMultichannelForVpn();
    EXPECT_EQ(kyvsimOut({"smb"}), "EnableMultiChannel False\n");
    connection.restoreSmbMultichannel();
    EXPECT_EQ(kyvsimOut({"smb"}), "EnableMultiChannel True\n");

    ASSERT_EQ(kyvsim({"smb", "off"}), 0);
    // With the journal emptied, the single line expected below proves two things: the set call
    // only queried the value, and the restore ran no command at all, so a user's own "off" is
    // kept.
    ASSERT_EQ(kyvsim({"cmd", "clear", "--journal"}), 0);
    connection.setSmbMultichannelForVpn();
    connection.restoreSmbMultichannel();
    EXPECT_EQ(kyvsimOut({"smb"}), "EnableMultiChannel False\n");
    EXPECT_EQ(kyvsimOut({"cmd", "journal", "powershell"}),
              "0\tpowershell.exe -NonInteractive Get-SmbClientConfiguration | Select -expand EnableMultiChannel\n");
}

TEST_F(TunnelSettings, TheInProcessStopSwitchesMultichannelBackOn)
{
    ASSERT_EQ(kyvsim({"adapter", "add", "KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53",
                      "--address", "10.200.0.2/32"}),
              0);
    // This setting selects the in-process WireGuard instead of the agent, so the disconnect below
    // takes the in-process stop. It has to be stored before the connection is made.
    VTSettings::saveSetting("localForceLegacyWireguard", "1");
    backendScript().wireguardConnectsOn = {51820};
    TestOwner owner;
    VTVPNConn connection;
    connection.setWireguardPorts({"51820"});
    start(connection, owner);
    ASSERT_TRUE(connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20"));
    connection.setSmbMultichannelForVpn();
    EXPECT_EQ(kyvsimOut({"smb"}), "EnableMultiChannel False\n");
    // No explicit restore is called here: the stop itself has to bring multichannel back, and the
    // check comes before the clean-up so that the clean-up cannot be what did it.
    connection.disconnect();
    EXPECT_EQ(kyvsimOut({"smb"}), "EnableMultiChannel True\n");
    connection.cleanup();
}

TEST_F(TunnelSettings, TheTunnelNetworkBecomesPrivateOrDomain)
{
    TestOwner owner;
    VTVPNConn connection;
    connectWireguard(connection, owner);
    // Cuts one value out of the network list: it finds the quoted tunnel name, then the first
    // "category=" after it, skips those 9 characters and reads to the line's end.
    // "category=private" gives "private"; a network that is not listed gives "missing".
    const auto category = [] {
        const std::string list = kyvsimOut({"networks", "list"});
        const size_t at = list.find("\"KYVTramvex\"");
        if (at == std::string::npos)
            return std::string("missing");
        const size_t start = list.find("category=", at) + 9;
        return list.substr(start, list.find('\n', start) - start);
    };
    EXPECT_EQ(category(), "public");
    connection.setNetConnectionProfile();
    EXPECT_EQ(category(), "private");

    ASSERT_EQ(kyvsim({"os", "join_status=3"}), 0);
    connection.setNetConnectionProfile();
    EXPECT_EQ(category(), "domain");

    // A refused Domain is tried once more as Private.
    ASSERT_EQ(kyvsim({"networks", "set", "KYVTramvex", "public"}), 0);
    // The category is put back to public first, so the final "private" can only come from the
    // retry. The fault makes the first set fail, and the second one, with Private, goes through.
    ASSERT_EQ(kyvsim({"networks", "fault", "category", "1"}), 0);
    {
        ConsoleLogCapture log;
        connection.setNetConnectionProfile();
        EXPECT_TRUE(log.contains("Access is denied."));
        EXPECT_TRUE(log.contains("Failed to set profile to domain, trying Private instead"));
    }
    EXPECT_EQ(category(), "private");
    connection.cleanup();
}

TEST_F(TunnelSettings, WithoutAManagerOrATypeNoCategoryIsSet)
{
    // The fault is set before the connection exists. The connection is held by pointer so that it
    // can be built inside the log capture's scope and still outlive it.
    ASSERT_EQ(kyvsim({"networks", "fault", "create", "1"}), 0);
    TestOwner owner;
    std::unique_ptr<VTVPNConn> connection;
    {
        ConsoleLogCapture log;
        connection = std::make_unique<VTVPNConn>();
        connection->setNetConnectionProfile();
        EXPECT_TRUE(log.contains("Class not registered"));
        EXPECT_TRUE(log.contains("setNetConnectionProfile called, but current connection type is unknown, returning"));
    }
    // Now the connection type is known, so the next call gets past the type check and stops at the
    // network list manager that could not be created.
    connectWireguard(*connection, owner);
    {
        ConsoleLogCapture log;
        connection->setNetConnectionProfile();
        EXPECT_TRUE(log.contains("Network list manager object is invalid"));
    }
    connection->cleanup();
}
