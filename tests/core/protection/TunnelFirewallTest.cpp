#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/KYVPacketFilter.h"
#include "core/protection/TunnelFirewall.h"
#include "core/protection/TunnelPolicy.h"
#include "platform/sim/filtering/FilterEngineFaults.h"

#include <gtest/gtest.h>

namespace {

using namespace kyv::platform;

std::string classify(const std::string& remote, const std::string& ifIndex)
{
    const std::string out = runKyvsim({"wfp", "classify", "--remote", remote, "--if-index", ifIndex});
    return out.substr(0, out.find_first_of("\t\n"));
}

class TunnelFirewallTest : public testing::Test {
protected:
    void SetUp() override
    {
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
    TunnelFirewall::addTunnelFirewallRules(policy);
    EXPECT_EQ(classify("10.1.2.3", "21"), "permit");
    EXPECT_EQ(classify("10.2.2.3", "21"), "block");
    EXPECT_EQ(classify("10.2.2.3", "7"), "permit");
    EXPECT_EQ(classify("172.16.0.9", "7"), "block");
    EXPECT_EQ(classify("172.16.0.9", "21"), "permit");
}

TEST_F(TunnelFirewallTest, EmptySetsOpenNoTransactionAndFailedSetsAreLoggedEach)
{
    FilterEngineFaults::set(FilterOperation::Begin, nullptr, 0x80320017);
    {
        ConsoleLogCapture log;
        TunnelFirewall::addTunnelFirewallRules(policy);
        EXPECT_TRUE(log.contains("FIREWALL: no firewall tunnel deny rules to add"));
        EXPECT_TRUE(log.contains("FIREWALL: no firewall tunnel permit rules to add"));
        EXPECT_TRUE(log.contains("FIREWALL: no firewall adapter deny rules to add"));
        EXPECT_FALSE(log.contains("FIREWALL: cannot create write transation"));
    }
    policy.setDeny({"10.0.0.0/8"});
    policy.setLanAdapterDeny({"172.16.0.0/12"});
    {
        ConsoleLogCapture log;
        TunnelFirewall::addTunnelFirewallRules(policy);
        for (const char* label : {"TUN", "IPSEC", "WireGuard"})
            EXPECT_TRUE(log.contains(std::string("FIREWALL: failed to add firewall tunnel rules to WFP for ") + label + "\n"))
                << label;
        EXPECT_TRUE(log.contains("FIREWALL: failed to add firewall adapter rules to WFP for LAN adapters"));
        EXPECT_TRUE(log.contains("FIREWALL: Done adding tunnel WFP deny firewall rules"));
    }
    EXPECT_EQ(runKyvsim({"wfp", "list"}), "");
}

} // namespace
