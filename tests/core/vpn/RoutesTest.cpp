/*
 * Follows the routes of an in-process WireGuard connection from the profile to the simulated route
 * table, the route.exe journal and the route database, and back out again. The scripted back end
 * calls the connection's own manuallyAddRoutes once its port matches, so a connect runs the real
 * route code. The tunnel adapter has to exist before that, because its index is needed to add
 * routes.
 */
#include "VpnFixture.h"

#include "core/server/KYVDatabase.h"
#include "platform/host/WinPath.h"
#include "support/ShellOutput.h"

#include <cstdio>

using kyv::platform::WinPath;

namespace {

// Asks the sqlite3 tool, so the answer comes from the file on disk and not from a connection's
// memory. The query is put in single quotes for the shell and must not contain any. Rows come back
// one per line with columns parted by a bar.
std::string sqlite(const std::string& query)
{
    const std::string command = "sqlite3 '" + WinPath::toHost(KYVDatabase::kRoutesFile).string() + "' '" + query + "'";
    return shellOutput(command);
}

} // namespace

class TunnelRoutes : public VpnTest {
protected:
    void SetUp() override
    {
        VpnTest::SetUp();
        ASSERT_EQ(kyvsim({"adapter", "add", "KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53", "--index",
                          "20", "--address", "10.200.0.2/32"}),
                  0);
        // Saved before a connection is made. The scripted back end touches routes only while
        // m_bUseAgentWireguard is false.
        VTSettings::saveSetting("localForceLegacyWireguard", "1");
    }

    // An in-process WireGuard connect, which adds the routes once the tunnel is up.
    static bool connect(VTVPNConn& connection, const std::vector<RouteEntry>& routes)
    {
        // The same port must stand here, in the port list and in the server record; on another
        // port the back end refuses before it adds a route.
        backendScript().wireguardConnectsOn = {51820};
        backendScript().wireguardAddsRoutes = true;
        connection.setWireguardPorts({"51820"});
        connection.setWireguardRoutes(routes);
        return connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20");
    }
};

TEST_F(TunnelRoutes, RoutesTheApiRefusesGoThroughRouteExeAndAreRemovedByTheNextRun)
{
    const std::vector<RouteEntry> routes = {
        {"10.10.0.0", "255.255.0.0", "10.200.0.2"},
        {"172.16.0.0", "255.240.0.0", "net_gateway"},
        {"10.20.0.0", "255.255.0.0", "10.200.0.2"},
        // A profile field that is no address: refused, and no command is built from it.
        {"10.30.0.0", "255.255.0.0 IF 1", "net_gateway"},
    };
    // The route API refuses the first two routes (each is tried twice).
    ASSERT_EQ(kyvsim({"route", "fault", "route-bad-arguments", "4"}), 0);
    {
        TestOwner owner;
        VTVPNConn connection;
        start(connection, owner);
        ConsoleLogCapture log;
        ASSERT_TRUE(connect(connection, routes));
        EXPECT_TRUE(connection.doneAddingRoutes());
        EXPECT_TRUE(log.contains("manuallyAddRoutes: Failed to add: 3 of: 4 using fallback route.exe commands"));
        EXPECT_TRUE(log.contains("manuallyAddRoutes: Before adding routes route print: "));
        EXPECT_TRUE(log.contains("IPv4 Route Table"));
        connection.cleanup();
    }
    const std::string journal = kyvsimOut({"cmd", "journal", "route"});
    EXPECT_NE(journal.find("0\tc:\\Windows\\system32\\route.exe ADD 10.10.0.0 MASK 255.255.0.0 0.0.0.0  IF 20\n"), std::string::npos) << journal;
    // Here net_gateway has become the gateway and interface of the default route.
    EXPECT_NE(journal.find("0\tc:\\Windows\\system32\\route.exe ADD 172.16.0.0 MASK 255.240.0.0 192.168.1.1 IF 7\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("10.30.0.0"), std::string::npos) << journal;

    const std::string table = kyvsimOut({"route", "list"});
    for (const char* destination : {"10.10.0.0 255.255.0.0", "172.16.0.0 255.240.0.0 192.168.1.1 if=7", "10.20.0.0 255.255.0.0 10.200.0.2 if=20"})
        EXPECT_NE(table.find(destination), std::string::npos) << destination << "\n"
                                                              << table;
    // Accepted routes are recorded first, the fallback ones after their commands.
    EXPECT_EQ(sqlite("select * from ROUTE_DATA"),
              "10.20.0.0|255.255.0.0|10.200.0.2\n10.10.0.0|255.255.0.0|10.200.0.2\n172.16.0.0|255.240.0.0|net_gateway\n");

    // The next run knows the routes from the database alone.
    TestOwner owner;
    VTVPNConn restarted;
    {
        ConsoleLogCapture log;
        start(restarted, owner);
        restarted.manuallyRemoveRoutes();
        // Three of the four, as the refused route was never stored.
        EXPECT_TRUE(log.contains("After recoverRoutes called, we have 3 routes to undo on disconnect"));
        EXPECT_TRUE(log.contains("Removing routes via api worked"));
    }
    restarted.cleanup();
    const std::string after = kyvsimOut({"route", "list"});
    for (const char* destination : {"10.10.0.0", "172.16.0.0", "10.20.0.0"})
        EXPECT_EQ(after.find(destination), std::string::npos) << destination << "\n"
                                                              << after;
    // The default route must outlast the removal.
    EXPECT_NE(after.find("0.0.0.0 0.0.0.0 192.168.1.1 if=7"), std::string::npos) << after;
}

TEST_F(TunnelRoutes, WithoutTheTunnelAdapterNothingIsAdded)
{
    ASSERT_EQ(kyvsim({"adapter", "del", "KYVTramvex"}), 0);
    TestOwner owner;
    VTVPNConn connection;
    start(connection, owner);
    ConsoleLogCapture log;
    // The port itself connects; the failure comes from manuallyAddRoutes, whose result the back
    // end returns.
    EXPECT_FALSE(connect(connection, {{"10.10.0.0", "255.255.0.0", "10.200.0.2"}}));
    EXPECT_TRUE(log.contains("manuallyAddRoutes: Unable to find vpn adapter index to add routes, bailing"));
    EXPECT_FALSE(connection.doneAddingRoutes());
    connection.cleanup();
}
