/*
 * Checks, on a simulated Windows host, that DNS traffic may leave only through the tunnel adapter
 * and that the adapter's DNS servers and suffix are set or refused as expected. The adapter is
 * brought up by wireGuardManagement and the filters by firewallMgr, in that order, because the
 * permits depend on the adapter being there. Results are read back through the kyvsim command and
 * tunnelhost, not from the objects under test. One test runs the helper test in a second process
 * and kills it to see whether filters outlive their agent.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "SaseFixture.h"
#include "TunnelHost.h"
#include "agent/components/sase/DnsWindows.h"
#include "agent/components/sase/FirewallMgr.h"
#include "agent/components/sase/WireGuardManagement.h"
#include "support/HelperProcess.h"
#include "support/KyvsimRun.h"

using namespace kyv::agent;
using namespace kyv::agent::sase;

namespace {

// Splits each output line at tabs into cells. A line without cells is dropped, so empty output
// gives zero rows, which the cleanup checks rely on.
std::vector<std::vector<std::string>> filterRows()
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(runKyvsim({"wfp", "list"}));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (!fields.empty()) rows.push_back(fields);
    }
    return rows;
}

class FirewallDnsTest : public SaseFixture {
protected:
    void SetUp() override
    {
        SaseFixture::SetUp();
        // A second interface beside the tunnel, so that the same DNS packet can be classified on a
        // LUID that is not the tunnel's.
        lan = tunnelhost::physical("Ethernet", 25, "198.18.1");
        engine.setSleeper(recorder());
    }

    kyv::platform::NetInterface lan;
    wireGuardManagement engine;
};

} // namespace

// Run as a second process of the same root (HelperProcess): an agent that
// brings the tunnel's filters up and is then killed.
TEST(FirewallDnsHelper, DISABLED_ApplyAndWait)
{
    // Both objects live outside the loop, so adapter and filters stay up after the reply while the
    // process blocks on its next input line.
    wireGuardManagement engine;
    firewallMgr filters;
    std::string line;
    while (std::getline(std::cin, line)) {
        Error err = engine.constructAdapter();
        if (!err) err = filters.applyTramvexRules();
        // The parent's send returns what follows "reply ". std::endl flushes, as text left in a
        // pipe's buffer would keep the parent waiting.
        std::cout << "reply " << (err ? err.text() : "applied") << std::endl;
    }
}

TEST_F(FirewallDnsTest, DnsLeavesOnlyThroughTheTunnel)
{
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
    ASSERT_FALSE(engine.constructAdapter());
    const auto tunnel = tunnelhost::interface(kAdapterName);
    ASSERT_TRUE(tunnel);
    firewallMgr filters;
    ASSERT_FALSE(filters.applyTramvexRules());

    auto rows = filterRows();
    // Two protocols, two address families and two actions make 2 x 2 x 2 = 8 filters.
    ASSERT_EQ(rows.size(), 8u);
    const char* expected[][4] = {
        {"KYVTramvex DNS UDPv4 Permit", "DATAGRAM_DATA_V4", "512", "permit"},
        {"KYVTramvex DNS UDPv6 Permit", "DATAGRAM_DATA_V6", "512", "permit"},
        {"KYVTramvex DNS TCPv4 Permit", "ALE_AUTH_CONNECT_V4", "512", "permit"},
        {"KYVTramvex DNS TCPv6 Permit", "ALE_AUTH_CONNECT_V6", "512", "permit"},
        {"KYVTramvex DNS UDPv4 Block", "DATAGRAM_DATA_V4", "256", "block"},
        {"KYVTramvex DNS UDPv6 Block", "DATAGRAM_DATA_V6", "256", "block"},
        {"KYVTramvex DNS TCPv4 Block", "ALE_AUTH_CONNECT_V4", "256", "block"},
        {"KYVTramvex DNS TCPv6 Block", "ALE_AUTH_CONNECT_V6", "256", "block"},
    };
    // Rows are matched by position, so the listed order is checked too: the four permits first,
    // then the four blocks.
    for (size_t i = 0; i < 8; ++i) {
        const std::string row = [&] {
            std::string all;
            for (const auto& f : rows[i]) all += f + "|";
            return all;
        }();
        // The cells were joined into one string, so a part may stand in any column of its row.
        for (const char* part : expected[i]) EXPECT_NE(row.find(part), std::string::npos) << row << " lacks " << part;
    }

    struct Case {
        const char* family;
        const char* protocol;
        bool throughTunnel;
        const char* verdict;
    } cases[] = {
        {"4", "udp", true, "permit"},
        {"4", "udp", false, "block"},
        {"4", "tcp", true, "permit"},
        {"4", "tcp", false, "block"},
        {"6", "udp", true, "permit"},
        {"6", "udp", false, "block"},
        {"6", "tcp", true, "permit"},
        {"6", "tcp", false, "block"},
    };
    for (const auto& c : cases) {
        // Within each pair of cases only the interface LUID differs, so a changed verdict can come
        // from nothing else.
        const std::string luid = std::to_string(c.throughTunnel ? tunnel->luid : lan.luid);
        std::vector<std::string> args = {"wfp", "classify", "--direction", "out", "--family", c.family, "--protocol", c.protocol,
                                         "--remote-port", "53", "--if-luid", luid};
        // Only the IPv4 cases name a remote address; the IPv6 ones are classified by port and
        // interface alone.
        if (std::string(c.family) == "4") {
            args.push_back("--remote");
            args.push_back("198.18.9.53");
        }
        const std::string verdict = runKyvsim(args);
        // rfind with position 0 is a prefix test: the output must begin with the verdict and may
        // go on after it.
        EXPECT_EQ(verdict.rfind(c.verdict, 0), 0u) << c.family << " " << c.protocol << " tunnel=" << c.throughTunnel << ": " << verdict;
    }
    // Other ports pass on any interface.
    EXPECT_EQ(runKyvsim({"wfp", "classify", "--direction", "out", "--family", "4", "--protocol", "udp", "--remote", "198.18.9.53",
                         "--remote-port", "443", "--if-luid", std::to_string(lan.luid)})
                  .rfind("permit", 0),
              0u);

    // A second apply is refused and must not double the filters: the count stays at 8.
    Error again = filters.applyTramvexRules();
    EXPECT_EQ(again.text(), "applyTramvexRules: WFP rules for tramvex already set");
    EXPECT_EQ(filterRows().size(), 8u);

    ASSERT_FALSE(filters.clearAllRules());
    EXPECT_TRUE(filterRows().empty());
    EXPECT_FALSE(filters.clearAllRules()) << "no session: nothing to do";
    engine.shutdownAdapter();
}

TEST_F(FirewallDnsTest, WithoutTheTunnelAdapterNoFilterStays)
{
    firewallMgr filters;
    // No adapter was constructed, so the very first permit fails. The session stays open, yet no
    // filter of a partly applied set may remain.
    Error err = filters.applyTramvexRules();
    EXPECT_EQ(err.text(), "applyTramvexRules: failed to apply DNS UDPv4 permit");
    EXPECT_TRUE(filters.sessionOpen());
    EXPECT_FALSE(filters.rulesSet());
    EXPECT_EQ(tunnelhost::filterCount(), 0u);
}

TEST_F(FirewallDnsTest, AKilledAgentLeavesNoFilter)
{
    HelperProcess agent("FirewallDnsHelper.DISABLED_ApplyAndWait");
    ASSERT_EQ(agent.send("apply"), "applied");
    EXPECT_EQ(filterRows().size(), 8u);
    // A killed process runs no destructors and no clearAllRules, so the filters have to vanish
    // with the process itself.
    agent.kill();
    EXPECT_TRUE(filterRows().empty());
}

TEST_F(FirewallDnsTest, SetsTheTunnelAdaptersServersAndSuffix)
{
    ASSERT_FALSE(engine.constructAdapter());
    ASSERT_FALSE(addDNSServer({"198.18.5.1", "198.18.5.2"}, kAdapterName));
    auto tunnel = tunnelhost::interface(kAdapterName);
    ASSERT_EQ(tunnel->dnsServers.size(), 2u);
    EXPECT_EQ(tunnel->dnsServers[0].address, "198.18.5.1");
    EXPECT_EQ(tunnel->dnsServers[1].address, "198.18.5.2");
    // A second call replaces the server list instead of adding to it: two servers before, one
    // afterwards.
    ASSERT_FALSE(addDNSServer({"198.18.5.3"}, kAdapterName));
    ASSERT_FALSE(addDNSSuffix("corp.example", kAdapterName));
    // Asked again because the earlier result shows the adapter as it was before this change.
    tunnel = tunnelhost::interface(kAdapterName);
    ASSERT_EQ(tunnel->dnsServers.size(), 1u);
    EXPECT_EQ(tunnel->dnsServers[0].address, "198.18.5.3");
    EXPECT_EQ(tunnel->dnsSuffix, "corp.example");

    // Empty input is refused before anything changes, so the suffix set above is still there
    // afterwards.
    EXPECT_EQ(addDNSSuffix("", kAdapterName).text(), "addDNSSuffix: empty DNS suffix provided");
    EXPECT_EQ(addDNSServer({}, kAdapterName).text(), "addDNSServer: no DNS servers provided");
    EXPECT_EQ(tunnelhost::interface(kAdapterName)->dnsSuffix, "corp.example");
    Error missing = addDNSServer({"198.18.5.1"}, "NoSuchAdapter");
    // Only the start of the text is fixed; what follows "to LUID: " is left open.
    EXPECT_EQ(missing.text().rfind("addDNSServer: failed to get adapter GUID: aliasToGUID: failed to convert adapter name 'NoSuchAdapter' to LUID: ", 0), 0u)
        << missing.text();
    engine.shutdownAdapter();
}
