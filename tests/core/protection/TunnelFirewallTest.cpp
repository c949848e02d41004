/*
 * Runs the tunnel firewall against the simulated filter engine and reads the result back from
 * outside through the kyvsim tool. A policy of address ranges goes in through
 * replaceTunnelFirewallRules; what comes back is the verdict for one remote address on one
 * interface, or the number of listed filters under each name. Faults set on engine operations show
 * what is left installed when a rebuild cannot begin or cannot remove the old filters. The filter
 * session and the faults are not tied to a test object, so the fixture clears both after the test
 * body.
 */
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/KYVPacketFilter.h"
#include "core/protection/TunnelFirewall.h"
#include "core/protection/TunnelPolicy.h"
#include "platform/sim/filtering/FilterEngineFaults.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace kyv::platform;

std::string classify(const std::string& remote, const std::string& ifIndex)
{
    const std::string out = runKyvsim({"wfp", "classify", "--remote", remote, "--if-index", ifIndex});
    // Keeps the text before the first tab or line end, which is the verdict. If neither occurs,
    // find_first_of gives npos and substr returns the whole output.
    return out.substr(0, out.find_first_of("\t\n"));
}

// The listed filters of each name, as "NAME COUNT" lines.
std::string countsByName()
{
    // The map sorts by name, so the text built from it has a fixed order and can be compared with
    // kDue as one string.
    std::map<std::string, int> counts;
    std::istringstream in(runKyvsim({"wfp", "list"}));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field;
        // The fields are read into the same string one after another; when the loop ends it holds
        // the sixth, the filter's name.
        for (int i = 0; i < 6 && std::getline(fields, field, '\t'); ++i) {
        }
        ++counts[field];
    }
    std::string out;
    for (const auto& [name, count] : counts)
        out += name + " " + std::to_string(count) + "\n";
    return out;
}

class TunnelFirewallTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The indexes matter to the tests: 7 is the LAN adapter and 21 the tunnel, and classify
        // picks the adapter by them.
        for (const std::vector<std::string>& adapter : {
                 std::vector<std::string>{"Ethernet", "--description", "Intel(R) Ethernet Connection", "--type", "6",
                                          "--index", "7", "--address", "192.168.1.10/24"},
                 std::vector<std::string>{"KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53",
                                          "--index", "21", "--address", "100.64.0.2/32"},
             }) {
            std::vector<std::string> args = {"adapter", "add"};
            args.insert(args.end(), adapter.begin(), adapter.end());
            args.insert(args.end(), {"--status", "up"});
            int status = -1;
            runKyvsim(args, &status);
            // A fatal failure in SetUp keeps the test body from running, so no verdict is taken
            // with an adapter missing.
            ASSERT_EQ(status, 0) << adapter[0];
        }
    }
    void TearDown() override
    {
        KYVPacketFilter::closeSession();
        FilterEngineFaults::clear();
    }

    SimRootGuard m_root;
    TunnelPolicy policy;
};

TEST_F(TunnelFirewallTest, PermitRangesInsideDenyRangesPassTheTunnelAndLanDenyRangesBlockTheLan)
{
    policy.setDeny({"10.0.0.0/8"});
    policy.setPermit({"10.1.0.0/16"});
    policy.setLanAdapterDeny({"172.16.0.0/12"});
    TunnelFirewall::replaceTunnelFirewallRules(policy);
    EXPECT_EQ(classify("10.1.2.3", "21"), "permit");
    EXPECT_EQ(classify("10.2.2.3", "21"), "block");
    EXPECT_EQ(classify("10.2.2.3", "7"), "permit");
    EXPECT_EQ(classify("172.16.0.9", "7"), "block");
    EXPECT_EQ(classify("172.16.0.9", "21"), "permit");
}

TEST_F(TunnelFirewallTest, EmptySetsAreLoggedAndFailedSetsAreLoggedEach)
{
    FilterEngineFaults::set(FilterOperation::Begin, nullptr, 0x80320017);
    {
        ConsoleLogCapture log;
        TunnelFirewall::replaceTunnelFirewallRules(policy);
        EXPECT_TRUE(log.contains("FIREWALL: no firewall tunnel deny rules to add"));
        EXPECT_TRUE(log.contains("FIREWALL: no firewall tunnel permit rules to add"));
        EXPECT_TRUE(log.contains("FIREWALL: no firewall adapter deny rules to add"));
        // The sets before are removed also when the document has none.
        EXPECT_TRUE(log.contains("FIREWALL: cannot create write transation"));
        EXPECT_FALSE(log.contains("FIREWALL: Done adding"));
    }
    policy.setDeny({"10.0.0.0/8"});
    policy.setLanAdapterDeny({"172.16.0.0/12"});
    {
        ConsoleLogCapture log;
        TunnelFirewall::replaceTunnelFirewallRules(policy);
        for (const char* label : {"TUN", "IPSEC", "WireGuard"})
            EXPECT_TRUE(log.contains(std::string("FIREWALL: failed to add firewall tunnel rules to WFP for ") + label + "\n"))
                << label;
        EXPECT_TRUE(log.contains("FIREWALL: failed to add firewall adapter rules to WFP for LAN adapters"));
        // This line is logged although nothing could be added, so it marks the end of the pass and
        // is no proof that filters exist.
        EXPECT_TRUE(log.contains("FIREWALL: Done adding tunnel WFP deny firewall rules"));
    }
    EXPECT_EQ(runKyvsim({"wfp", "list"}), "");
}

// The tunnel adapter is matched by two rows ("KYV" and "KYVTramvex Tunnel"),
// so each tunnel range is due twice on it; the LAN range once on Ethernet.
constexpr const char* kDue = "KYV LAN Adapter WFP Deny 1\nKYV Tunnel WFP Deny 4\nKYV Tunnel WFP Permit 2\n";

TEST_F(TunnelFirewallTest, ARebuildWhoseRemovalFailsLeavesTheSetBeforeItOnce)
{
    // Two deny ranges on two matching rows give 4 filters, one permit range gives 2, and the LAN
    // range on Ethernet gives 1, as kDue lists.
    policy.setDeny({"10.0.0.0/8", "192.168.7.0/24"});
    policy.setPermit({"10.1.0.0/16"});
    policy.setLanAdapterDeny({"172.16.0.0/12"});
    TunnelFirewall::replaceTunnelFirewallRules(policy);
    ASSERT_EQ(countsByName(), kDue);

    FilterEngineFaults::set(FilterOperation::Delete, nullptr, 0x80320012u);
    {
        ConsoleLogCapture log;
        TunnelFirewall::replaceTunnelFirewallRules(policy);
        EXPECT_TRUE(log.contains("FIREWALL: aborting transaction"));
        EXPECT_TRUE(log.contains("FIREWALL: failed to add firewall tunnel rules to WFP for WireGuard"));
    }
    // The aborted transaction must undo its additions too. Had the new filters stayed beside the
    // old ones, the tunnel denies would count 8 instead of 4.
    EXPECT_EQ(countsByName(), kDue);
    FilterEngineFaults::clear();
    TunnelFirewall::replaceTunnelFirewallRules(policy);
    EXPECT_EQ(countsByName(), kDue);
}

TEST_F(TunnelFirewallTest, OverlappingRebuildsLeaveEachRangeAsOftenAsDue)
{
    policy.setDeny({"10.0.0.0/8", "192.168.7.0/24"});
    policy.setPermit({"10.1.0.0/16"});
    policy.setLanAdapterDeny({"172.16.0.0/12"});
    std::vector<std::thread> rebuilders;
    // Fifteen rebuilds in all, five on each of three threads. The policy is shared without a lock,
    // so it must not change until the threads are joined.
    for (int i = 0; i < 3; ++i)
        rebuilders.emplace_back([this] {
            for (int round = 0; round < 5; ++round)
                TunnelFirewall::replaceTunnelFirewallRules(policy);
        });
    for (std::thread& rebuilder : rebuilders)
        rebuilder.join();
    EXPECT_EQ(countsByName(), kDue);

    // A document without permits takes the permits away.
    policy.setPermit({});
    TunnelFirewall::replaceTunnelFirewallRules(policy);
    // The permit name is missing altogether rather than shown with 0, since countsByName knows a
    // name just from the filters listed under it.
    EXPECT_EQ(countsByName(), "KYV LAN Adapter WFP Deny 1\nKYV Tunnel WFP Deny 4\n");
}

} // namespace
