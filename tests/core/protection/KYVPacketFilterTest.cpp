/*
 * Checks the filters that KYVPacketFilter puts into the simulated filter engine: what a policy
 * adds, how traffic is then classified, and what remains after a removal, a fault, a closed
 * session or a killed process. Tests set rules through its static calls and read the result back
 * through kyvsim. The filters live as long as a session that the process holds, so teardown closes
 * it while the root still stands. Injected faults stay active until cleared. The last test is a
 * helper for a second process, driven over standard input and output.
 */
#include "support/HelperProcess.h"
#include "support/KyvsimRun.h"
#include "support/ConsoleLogCapture.h"
#include "support/SimRootGuard.h"

#include "core/protection/KYVPacketFilter.h"
#include "core/protection/LztPolicy.h"
#include "core/sync/FilterLists.h"
#include "platform/filtering/FilterEngine.h"
#include "platform/net/IpHelper.h"
#include "platform/sim/filtering/FilterEngineFaults.h"
#include "platform/sim/filtering/FirewallFaults.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <iostream>
#include <sstream>

namespace {

using namespace kyv::platform;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The listed filters without their ids.
std::vector<std::string> listed(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"wfp", "list"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> out;
    // The text up to the first tab is cut off. A line without a tab is kept whole, because npos +
    // 1 wraps round to 0.
    for (const std::string& line : lines(runKyvsim(all)))
        out.push_back(line.substr(line.find('\t') + 1));
    return out;
}

// Keeps only the verdict, the text before the first tab or newline, so tests compare against
// "permit" or "block" without the details behind it.
std::string classify(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"wfp", "classify"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out = runKyvsim(all);
    return out.substr(0, out.find_first_of("\t\n"));
}

constexpr uint32_t kTunnelIndex = 21, kLanIndex = 7;

// A failed conversion records a failure and returns 0, so the caller still goes on.
uint64_t luidOf(uint32_t index)
{
    uint64_t luid = 0;
    EXPECT_EQ(IpHelper::ConvertInterfaceIndexToLuid(index, &luid), 0u);
    return luid;
}

// The ASSERT leaves only this function; a test whose adapter is missing continues with the failure
// recorded.
void addAdapter(const std::string& name, const std::string& description, const std::string& type, uint32_t index)
{
    int status = -1;
    runKyvsim({"adapter", "add", name, "--description", description, "--type", type, "--status", "up", "--index",
               std::to_string(index)},
              &status);
    ASSERT_EQ(status, 0) << "kyvsim adapter add " << name;
}

class KYVPacketFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        addAdapter("Ethernet", "Intel(R) Ethernet Connection", "6", kLanIndex);
        addAdapter("KYVTramvex", "KYVTramvex Tunnel", "53", kTunnelIndex);
    }
    // Runs before the fixture's members are destroyed, so the root is still there while the
    // session closes.
    void TearDown() override
    {
        // The instance outlives the root; its session must not.
        KYVPacketFilter::closeSession();
        // Faults are not tied to a test; one left set would make the next test's calls fail.
        FilterEngineFaults::clear();
    }

    // The arguments are the blackhole ranges, then the inbound and the outbound port permits by
    // range. The invalid range is passed over without failing the call. The set comes to five
    // filters, a count later tests rely on: one blackhole block, then a block and a permit for
    // each direction.
    static bool addFixturePolicy()
    {
        return KYVPacketFilter::replaceLZTFirewallRules({"10.9.0.0/16", "not a range"},
                                                        {{"192.168.50.0/24", {{"tcp", {22}}}}},
                                                        {{"192.168.40.0/24", {{"tcp", {80, 443}}}}}, {});
    }

    SimRootGuard m_root;
};

TEST(ParseCidrTest, ReadsRangesAndRejectsWhatIsOutOfRange)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint32_t mask;
    };
    const Case cases[] = {
        {"10.0.0.0/8", true, 0x0a000000, 0xff000000},
        {"192.168.1.7", true, 0xc0a80107, 0xffffffff},
        {"10.0.0/8", false, 0, 0},
        {"10.0.0.0/0", true, 0x0a000000, 0},
        {"10.0.0.0/32", true, 0x0a000000, 0xffffffff},
        {"10.0.0.0/40", false, 0, 0},
        {"10.0.0.0/-1", false, 0, 0},
        {"10.0.0.300/32", false, 0, 0},
        {"10.0.-1.0/24", false, 0, 0},
        {"a.b.c.d/24", false, 0, 0},
        {"10.0.0.0/x", false, 0, 0},
        {"10.0.0.0/99999999999", false, 0, 0},
        {"10..1.2.3/ 24", true, 0x0a010203, 0xffffff00},
        {"1.2.3.4.5", true, 0x01020304, 0xffffffff},
    };
    for (const Case& c : cases) {
        uint32_t address = 0, mask = 0;
        EXPECT_EQ(KYVPacketFilter::parseCIDR(c.text, address, mask), c.ok) << c.text;
        // The outputs are checked only on success; after a rejected text the caller must not use
        // them.
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(mask, c.mask) << c.text;
        }
    }
}

TEST_F(KYVPacketFilterTest, ZeroTrustSetIsListedAndClassifiedAsThePolicySays)
{
    {
        ConsoleLogCapture log;
        ASSERT_TRUE(addFixturePolicy());
        EXPECT_TRUE(log.contains("FIREWALL: blackhole ranges"));
    }
    // For each range the block has weight 5 and the permit 15, so the permit wins where both
    // match. Conditions on different fields must all hold, while the two entries for
    // IP_REMOTE_PORT are alternatives: port 80 or 443.
    EXPECT_EQ(listed({"--name", "KYV LAN ZeroTrust"}),
              (std::vector<std::string>{
                  "OUTBOUND_IPPACKET_V4\tdefault\t4\tblock\tKYV LAN ZeroTrust\tIP_REMOTE_ADDRESS=10.9.0.0/255.255.0.0",
                  "ALE_AUTH_RECV_ACCEPT_V4\tdefault\t5\tblock\tKYV LAN ZeroTrust\t"
                  "IP_REMOTE_ADDRESS=192.168.50.0/255.255.255.0",
                  "ALE_AUTH_RECV_ACCEPT_V4\tdefault\t15\tpermit\tKYV LAN ZeroTrust\t"
                  "IP_REMOTE_ADDRESS=192.168.50.0/255.255.255.0 IP_PROTOCOL=6 IP_LOCAL_PORT=22",
                  "ALE_AUTH_CONNECT_V4\tdefault\t5\tblock\tKYV LAN ZeroTrust\tIP_REMOTE_ADDRESS=192.168.40.0/255.255.255.0",
                  "ALE_AUTH_CONNECT_V4\tdefault\t15\tpermit\tKYV LAN ZeroTrust\t"
                  "IP_REMOTE_ADDRESS=192.168.40.0/255.255.255.0 IP_PROTOCOL=6 IP_REMOTE_PORT=80 IP_REMOTE_PORT=443",
              }));
    EXPECT_EQ(classify({"--remote", "10.9.3.4", "--remote-port", "443"}), "block");
    // The blackhole filter has no protocol or port condition, so UDP is blocked as well as TCP.
    EXPECT_EQ(classify({"--remote", "10.9.3.4", "--protocol", "udp", "--remote-port", "53"}), "block");
    EXPECT_EQ(classify({"--remote", "192.168.40.9", "--remote-port", "443"}), "permit");
    EXPECT_EQ(classify({"--remote", "192.168.40.9", "--remote-port", "8080"}), "block");
    // Port 443 is permitted for protocol 6, TCP, only. UDP to the same port falls through to the
    // range's block.
    EXPECT_EQ(classify({"--remote", "192.168.40.9", "--protocol", "udp", "--remote-port", "443"}), "block");
    EXPECT_EQ(classify({"--direction", "in", "--remote", "192.168.50.9", "--local-port", "22"}), "permit");
    EXPECT_EQ(classify({"--direction", "in", "--remote", "192.168.50.9", "--local-port", "23"}), "block");
    // No filter covers this address, and unmatched traffic is permitted.
    EXPECT_EQ(classify({"--remote", "172.16.0.1", "--remote-port", "8080"}), "permit");
}

// A document whose only port entries name no port: read as it comes from the
// back end, it must open nothing, never every port of the protocol.
TEST_F(KYVPacketFilterTest, MalformedPortEntriesFromADocumentPermitNothing)
{
    // These are a reversed range, zero, a word, a double range, a range starting at zero, a JSON
    // boolean, and several of them together. The risk is a list that ends up empty: an empty port
    // list gives a permit for the whole protocol, so a protocol with nothing valid in it must
    // yield no permit at all.
    for (const char* entries : {R"("7-5")", R"("0")", R"("abc")", R"("1-2-3")", R"("0-22")", R"(true)",
                                R"("7-5","0","abc","1-2-3")"}) {
        SCOPED_TRACE(entries);
        const std::string document = std::string(R"({"192.168.50.0/24":{"tcp":[)") + entries + "]}}";
        json_object* parsed = json_tokener_parse(document.c_str());
        ASSERT_NE(parsed, nullptr);
        LztPolicy policy;
        FilterLists::parseInboundPortFilters(policy, parsed);
        json_object_put(parsed);
        // The rules are taken from the policy that the parser filled, so parsing and filter
        // building are tested together.
        const LztPolicy::Snapshot snapshot = policy.snapshot();
        ASSERT_TRUE(KYVPacketFilter::replaceLZTFirewallRules({}, snapshot.inbound, snapshot.outbound, {}));
        for (const char* port : {"22", "445", "3389"})
            EXPECT_EQ(classify({"--direction", "in", "--remote", "192.168.50.9", "--local-port", port}), "block")
                << port;
        // Clears the set so that the next entry starts without filters from this one.
        KYVPacketFilter::removeZeroTrustFirewallRules();
    }
}

TEST_F(KYVPacketFilterTest, ProtocolNamesChooseThePermitConditions)
{
    // Three protocols share one range and the second range has an invalid prefix. That gives one
    // block and three permits, four rows in all; bad/99 adds nothing and does not fail the call.
    ASSERT_TRUE(KYVPacketFilter::replaceLZTFirewallRules(
        {}, {}, {{"10.1.0.0/16", {{"icmp", {7, 8}}, {"UDP", {53}}, {"udp", {}}}}, {"bad/99", {{"tcp", {1}}}}}, {}));
    auto rows = listed({"--layer", "ALE_AUTH_CONNECT_V4"});
    ASSERT_EQ(rows.size(), 4u);
    // Byte order puts "UDP" (taken for TCP) before "icmp" and "udp".
    EXPECT_NE(rows[1].find("IP_PROTOCOL=6 IP_REMOTE_PORT=53"), std::string::npos) << rows[1];
    // The text after the last tab holds the conditions. Ports listed for icmp are dropped and only
    // protocol 1 remains.
    EXPECT_EQ(rows[2].substr(rows[2].rfind('\t') + 1), "IP_REMOTE_ADDRESS=10.1.0.0/255.255.0.0 IP_PROTOCOL=1");
    // The empty port list gives a permit for all of UDP, protocol 17, with no port condition.
    EXPECT_EQ(rows[3].substr(rows[3].rfind('\t') + 1), "IP_REMOTE_ADDRESS=10.1.0.0/255.255.0.0 IP_PROTOCOL=17");
}

TEST_F(KYVPacketFilterTest, WireguardPortIsConfinedToTheTunnelAndRemovedWhoeverAddedIt)
{
    // The port and the adapter index are passed as text. The index is converted to a LUID, which
    // is what the permit's interface condition holds.
    ASSERT_TRUE(KYVPacketFilter::addWireguardFirewallRules("53", std::to_string(kTunnelIndex)));
    const std::string luid = "IP_LOCAL_INTERFACE=" + std::to_string(luidOf(kTunnelIndex));
    // The permits have weight 1 and name the tunnel; the blocks have weight 0 and name no
    // interface. Traffic to port 53 through the tunnel matches both and is permitted, while
    // through another adapter it meets only the block. IPv4 and IPv6 each need their own pair
    // because they are separate layers.
    EXPECT_EQ(listed({"--name", "KYVTramvex"}),
              (std::vector<std::string>{
                  "ALE_AUTH_CONNECT_V4\tdefault\t1\tpermit\tKYVTramvex\tIP_REMOTE_PORT=53 " + luid,
                  "ALE_AUTH_CONNECT_V6\tdefault\t1\tpermit\tKYVTramvex\tIP_REMOTE_PORT=53 " + luid,
                  "ALE_AUTH_CONNECT_V4\tdefault\t0\tblock\tKYVTramvex\tIP_REMOTE_PORT=53",
                  "ALE_AUTH_CONNECT_V6\tdefault\t0\tblock\tKYVTramvex\tIP_REMOTE_PORT=53",
              }));
    const std::string tunnel = std::to_string(luidOf(kTunnelIndex)), lan = std::to_string(luidOf(kLanIndex));
    EXPECT_EQ(classify({"--remote", "198.18.0.53", "--protocol", "udp", "--remote-port", "53", "--if-luid", tunnel}),
              "permit");
    EXPECT_EQ(classify({"--remote", "198.18.0.53", "--protocol", "udp", "--remote-port", "53", "--if-luid", lan}),
              "block");
    // IPv6 DNS as IPv4's: through the tunnel only.
    EXPECT_EQ(classify({"--family", "6", "--protocol", "udp", "--remote-port", "53", "--if-luid", tunnel}), "permit");
    EXPECT_EQ(classify({"--family", "6", "--protocol", "udp", "--remote-port", "53", "--if-luid", lan}), "block");

    int status = 1;
    // This filter comes from outside KYVPacketFilter and its name is longer than KYVTramvex, yet
    // the WireGuard removal must take it. The OpenVPN filter added next must survive that removal
    // and go only with its own.
    runKyvsim({"wfp", "add", "--layer", "ALE_AUTH_CONNECT_V6", "--name", "KYVTramvex DNS other", "--action", "block",
               "--weight", "2", "--condition", "IP_REMOTE_PORT=53"},
              &status);
    ASSERT_EQ(status, 0);
    runKyvsim({"wfp", "add", "--layer", "ALE_AUTH_CONNECT_V4", "--name", "OpenVPN DNS", "--action", "block",
               "--weight", "2", "--condition", "IP_REMOTE_PORT=53"},
              &status);
    ASSERT_EQ(status, 0);
    // The listing is taken after each of the two removals, because a single one at the end could
    // not show which call removed what.
    std::vector<std::string> afterWireguard, afterOpenVpn;
    ConsoleLogCapture log;
    KYVPacketFilter::removeWireguardFirewallRules();
    afterWireguard = listed({});
    KYVPacketFilter::removeOVPNDNSFirewallRules();
    afterOpenVpn = listed({});
    EXPECT_TRUE(log.contains("attempting to delete filter  KYVTramvex DNS other"));
    EXPECT_TRUE(log.contains("FIREWALL: removed 2 filters"));
    EXPECT_TRUE(log.contains("FIREWALL: removed 0 filters"));
    EXPECT_TRUE(log.contains("FIREWALL: Done removing firewall wireguard port filter rules"));
    log.text();
    EXPECT_EQ(afterWireguard,
              (std::vector<std::string>{"ALE_AUTH_CONNECT_V4\tdefault\t2\tblock\tOpenVPN DNS\tIP_REMOTE_PORT=53"}));
    EXPECT_EQ(afterOpenVpn, std::vector<std::string>{});
}

TEST_F(KYVPacketFilterTest, WireguardRulesNeedTheTunnelPermitCommitted)
{
    {
        ConsoleLogCapture log;
        // No adapter has index 999, so there is no LUID for the permit and the whole call fails.
        EXPECT_FALSE(KYVPacketFilter::addWireguardFirewallRules("53", "999"));
        EXPECT_TRUE(log.contains("FIREWALL: cannot convert adapter index to luid"));
        EXPECT_TRUE(log.contains("FIREWALL: Failed to add firewall WFP port adapter permit filter rules for wireguard"));
    }
    // The fault applies to each commit until it is cleared, so both calls below meet it.
    FilterEngineFaults::set(FilterOperation::Commit, nullptr, 0x80320012u);
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(KYVPacketFilter::addWireguardFirewallRules("53", std::to_string(kTunnelIndex)));
        EXPECT_FALSE(KYVPacketFilter::replaceTunnelWFPFirewallRules(
            {{{kTunnelIndex}, {"10.0.0.0/8"}, 0, false, u"KYV Tunnel WFP Deny"}}));
        EXPECT_TRUE(log.contains("could not createPortAdapterPermitRules:0x80320012"));
        // The blocks are added only after the permit is committed. A block without its permit
        // would cut the port off inside the tunnel as well.
        EXPECT_FALSE(log.contains("Adding port deny rules"));
        EXPECT_TRUE(log.contains("could not replaceTunnelWFPFirewallRules:0x80320012"));
    }
    // Neither failed call leaves a part of its rules behind.
    EXPECT_EQ(listed({}), std::vector<std::string>{});
}

TEST_F(KYVPacketFilterTest, AdapterSetsGoOnTheAdaptersFound)
{
    // Each set gives the adapter indexes, the ranges, the weight, whether to permit, and the
    // filter name. The invalid range "x" is passed over. "KYV" is only part of the tunnel's
    // description but still finds it.
    ASSERT_TRUE(KYVPacketFilter::replaceTunnelWFPFirewallRules({
        {KYVPacketFilter::adaptersByDescription("KYV"), {"10.0.0.0/8", "x"}, 0, false, u"KYV Tunnel WFP Deny"},
        {KYVPacketFilter::adaptersByDescription("KYVTramvex"), {"10.1.0.0/16"}, 1, true, u"KYV Tunnel WFP Permit"},
        {KYVPacketFilter::lanAdapterIndexes(), {"172.16.0.0/12"}, 0, false, u"KYV LAN Adapter WFP Deny"},
    }));
    const std::string tunnel = "INTERFACE_INDEX=" + std::to_string(kTunnelIndex);
    EXPECT_EQ(listed({}), (std::vector<std::string>{
                              "OUTBOUND_IPPACKET_V4\tdefault\t0\tblock\tKYV Tunnel WFP Deny\t"
                              "IP_REMOTE_ADDRESS=10.0.0.0/255.0.0.0 " +
                                  tunnel,
                              "OUTBOUND_IPPACKET_V4\tdefault\t1\tpermit\tKYV Tunnel WFP Permit\t"
                              "IP_REMOTE_ADDRESS=10.1.0.0/255.255.0.0 " +
                                  tunnel,
                              "OUTBOUND_IPPACKET_V4\tdefault\t0\tblock\tKYV LAN Adapter WFP Deny\t"
                              "IP_REMOTE_ADDRESS=172.16.0.0/255.240.0.0 INTERFACE_INDEX=7",
                          }));
    const std::string index = std::to_string(kTunnelIndex);
    EXPECT_EQ(classify({"--remote", "10.1.2.3", "--if-index", index}), "permit");
    EXPECT_EQ(classify({"--remote", "10.2.2.3", "--if-index", index}), "block");

    {
        ConsoleLogCapture log;
        EXPECT_TRUE(KYVPacketFilter::adaptersByDescription("Nothing Like It").empty());
        // With the real LAN adapter gone, the virtual one is the only candidate left, so an empty
        // result proves that it was skipped.
        runKyvsim({"adapter", "del", "Ethernet"});
        // A connected adapter has an address; a virtual one is passed over.
        runKyvsim({"adapter", "add", "vEthernet", "--description", "Hyper-V Virtual Ethernet Adapter", "--type", "6",
                   "--status", "up", "--index", "30", "--address", "172.20.0.1/20"});
        EXPECT_TRUE(KYVPacketFilter::lanAdapterIndexes().empty());
        EXPECT_TRUE(log.contains("FIREWALL: cannot find adapter index for adapter with description Nothing Like It"));
        EXPECT_TRUE(log.contains("Skipping virtual adapter vEthernet"));
        EXPECT_TRUE(log.contains("FIREWALL: cannot find adapter index for adapters"));
    }

    // An empty list still replaces: the filters of all three earlier sets are removed and none are
    // added.
    EXPECT_TRUE(KYVPacketFilter::replaceTunnelWFPFirewallRules({}));
    EXPECT_EQ(listed({}), std::vector<std::string>{});
}

TEST_F(KYVPacketFilterTest, RemovalIsAllOrNothingAndAnswersWhetherItFoundNothing)
{
    // True means that nothing was found. False stands both for filters removed and for a failure,
    // so the result alone does not tell a caller that the removal worked.
    EXPECT_TRUE(KYVPacketFilter::removeZeroTrustFirewallRules());
    ASSERT_TRUE(addFixturePolicy());
    // The fault is limited to a layer where the policy has no filter. Removal must therefore
    // search this layer too, and a failure there has to undo the work on the others.
    const Guid stream = FWPM_LAYER_STREAM_V4;
    FilterEngineFaults::set(FilterOperation::Enumerate, &stream, 0x80320004u);
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(KYVPacketFilter::removeZeroTrustFirewallRules());
        // The same code appears in two forms: 0x80320004 is 2150760452 when unsigned and
        // -2144206844 when read as signed.
        EXPECT_TRUE(log.contains("FIREWALL: FwpmFilterEnum0 failed with status 2150760452"));
        EXPECT_TRUE(log.contains("FIREWALL: FindMatchingFilters failed with status -2144206844"));
        EXPECT_TRUE(log.contains("FIREWALL: aborting transaction"));
        EXPECT_FALSE(log.contains("Done removing ZeroTrust"));
    }
    // All five filters are still there after the aborted transaction.
    EXPECT_EQ(listed({}).size(), 5u);
    FilterEngineFaults::clear();

    // Remove then add, as the policy workers do: one set remains.
    EXPECT_FALSE(KYVPacketFilter::removeZeroTrustFirewallRules());
    ASSERT_TRUE(addFixturePolicy());
    EXPECT_EQ(listed({}).size(), 5u);
    // The first call finds the set and removes it, hence false; the second finds nothing, hence
    // true.
    EXPECT_FALSE(KYVPacketFilter::removeZeroTrustFirewallRules());
    EXPECT_TRUE(KYVPacketFilter::removeZeroTrustFirewallRules());
}

TEST_F(KYVPacketFilterTest, ARefusedDeleteFailsTheTunnelPortRemovalAndLeavesTheSetForTheNext)
{
    ASSERT_TRUE(KYVPacketFilter::addWireguardFirewallRules("53", std::to_string(kTunnelIndex)));
    int status = 1;
    runKyvsim({"wfp", "add", "--layer", "ALE_AUTH_CONNECT_V4", "--name", "OpenVPN DNS", "--action", "block",
               "--weight", "2", "--condition", "IP_REMOTE_PORT=53"},
              &status);
    ASSERT_EQ(status, 0);
    // Four WireGuard filters and the OpenVPN one, five in all, serve as the state that a failed
    // removal must leave untouched.
    const std::vector<std::string> before = listed({});
    ASSERT_EQ(before.size(), 5u);
    // No layer is named, so deletes are refused for both removals, whichever layer their filters
    // are in.
    FilterEngineFaults::set(FilterOperation::Delete, nullptr, 0x80320002u);
    {
        ConsoleLogCapture log;
        KYVPacketFilter::removeWireguardFirewallRules();
        KYVPacketFilter::removeOVPNDNSFirewallRules();
        // The test does not look at a return value here; the log and the filter list show how each
        // removal ended.
        EXPECT_TRUE(log.contains("FIREWALL: FwpmFilterDeleteById0 failed"));
        EXPECT_TRUE(log.contains("FIREWALL: remove wireguard rules aborting transaction"));
        EXPECT_TRUE(log.contains("FIREWALL: remove ovpn rules aborting transaction"));
        EXPECT_FALSE(log.contains("FIREWALL: Done removing firewall wireguard port filter rules"));
    }
    EXPECT_EQ(listed({}), before);

    // The filters were kept, so simply calling again once deletes work removes them all.
    FilterEngineFaults::clear();
    {
        ConsoleLogCapture log;
        KYVPacketFilter::removeWireguardFirewallRules();
        KYVPacketFilter::removeOVPNDNSFirewallRules();
        EXPECT_TRUE(log.contains("FIREWALL: Done removing firewall wireguard port filter rules"));
        EXPECT_FALSE(log.contains("aborting transaction"));
    }
    EXPECT_EQ(listed({}), std::vector<std::string>{});
}

TEST_F(KYVPacketFilterTest, AZeroTrustReplaceWhoseDeleteIsRefusedKeepsTheSetBeforeItOnce)
{
    ASSERT_TRUE(addFixturePolicy());
    const std::vector<std::string> before = listed({});
    // Replacing deletes the old set and adds the new one as one step. When the delete is refused,
    // the additions must not stay either, or the filters would be listed twice.
    FilterEngineFaults::set(FilterOperation::Delete, nullptr, 0x80320012u);
    EXPECT_FALSE(addFixturePolicy());
    EXPECT_EQ(listed({}), before);
    FilterEngineFaults::clear();
    // Replacing a policy with the same policy gives the same list, not a doubled one.
    ASSERT_TRUE(addFixturePolicy());
    EXPECT_EQ(listed({}), before);
}

TEST_F(KYVPacketFilterTest, ClosingTheSessionTakesTheCoreFiltersAway)
{
    ASSERT_TRUE(addFixturePolicy());
    ASSERT_EQ(listed({}).size(), 5u);
    // No removal function is called: the filters go because their session ends.
    KYVPacketFilter::closeSession();
    EXPECT_EQ(listed({}), std::vector<std::string>{});
    // The next set opens a fresh session and holds only itself.
    ASSERT_TRUE(KYVPacketFilter::replaceLZTFirewallRules({"10.9.0.0/16"}, {}, {}, {}));
    // One blackhole range makes one filter, so none of the earlier five came back with the new
    // session.
    EXPECT_EQ(listed({}).size(), 1u);
}

TEST_F(KYVPacketFilterTest, FiltersOfACoreThatIsKilledGoWithIt)
{
    // Starts a second process that runs the helper test at the end, so the filters belong to that
    // process's session and not to this one's.
    HelperProcess core("CoreHelper.DISABLED_AddsTheFixturePolicy");
    ASSERT_EQ(core.send("add"), "1");
    EXPECT_EQ(listed({}).size(), 5u);
    // False because the five filters were found and removed, although this process did not add
    // them.
    EXPECT_FALSE(KYVPacketFilter::removeZeroTrustFirewallRules()) << "another process's filters match by name";
    // The helper is still running with its session, so it can add the set again after losing it.
    ASSERT_EQ(core.send("add"), "1");
    EXPECT_EQ(listed({}).size(), 5u);
    // The helper gets no chance to remove anything itself; the end of its process has to be
    // enough.
    core.kill();
    EXPECT_EQ(listed({}), std::vector<std::string>{});
}

TEST_F(KYVPacketFilterTest, LegacyCleanUpRemovesTheOlderVersionsRuleAndFilters)
{
    int status = 1;
    // The clean-up covers two things: this filter in the engine and, added next, a firewall rule
    // of the same name.
    runKyvsim({"wfp", "add", "--layer", "ALE_AUTH_RECV_ACCEPT_V4", "--name", "KYVNotifications", "--action", "permit",
               "--weight", "3", "--persistent", "--condition", "IP_LOCAL_PORT=5555"},
              &status);
    ASSERT_EQ(status, 0);
    runKyvsim({"firewall", "add", "KYVNotifications"}, &status);
    ASSERT_EQ(status, 0);

    // With this fault the firewall policy object cannot be created. The logged -2147221164 is the
    // same code, 0x80040154, read as a signed number.
    FirewallFaults::set(FirewallOperation::CreatePolicy, static_cast<int32_t>(0x80040154u));
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(KYVPacketFilter::removeLegacyNotificationFilters());
        EXPECT_TRUE(log.contains("CoCreateInstance for INetFwPolicy2 failed: -2147221164"));
        EXPECT_TRUE(log.contains("FIREWALL: failed to remove firewall rules"));
    }
    // The filter stays when the firewall rule cannot be removed, so a later call can still clean
    // up both.
    EXPECT_EQ(listed({}).size(), 1u);
    FirewallFaults::clear();

    // False again, but this time because something was found and removed; the empty lists below
    // tell it from the failure above.
    EXPECT_FALSE(KYVPacketFilter::removeLegacyNotificationFilters());
    EXPECT_EQ(listed({}), std::vector<std::string>{});
    EXPECT_EQ(runKyvsim({"firewall", "list"}), "");
    {
        ConsoleLogCapture log;
        // Nothing is left to find, so the repeated call answers true and changes nothing.
        EXPECT_TRUE(KYVPacketFilter::removeLegacyNotificationFilters());
        EXPECT_TRUE(log.contains("FIREWALL: removed 0 filters"));
    }
}

} // namespace

// The second process of FiltersOfACoreThatIsKilledGoWithIt: a core adding
// its LAN ZeroTrust set on each "add".
TEST(CoreHelper, DISABLED_AddsTheFixturePolicy)
{
    // The DISABLED_ prefix keeps this out of ordinary runs, where it would wait on standard input.
    // It serves one command per line and ends when the input closes.
    std::string command;
    while (std::getline(std::cin, command)) {
        // Any other command skips the call and is answered with 0. The policy makes the same five
        // filters as the fixture's, without its invalid range.
        bool added = command == "add" && KYVPacketFilter::replaceLZTFirewallRules({"10.9.0.0/16"}, {{"192.168.50.0/24", {{"tcp", {22}}}}}, {{"192.168.40.0/24", {{"tcp", {80, 443}}}}}, {});
        // std::endl flushes, without which the waiting parent might not see the answer. The "reply
        // " prefix sets it apart from the test framework's own output on the same stream.
        std::cout << "reply " << added << std::endl;
    }
}
