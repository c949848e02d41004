/*
 * Applies zero trust policies to simulated adapters and checks the outcome from three sides: the
 * verdict the filter engine gives a connection, the host routes in the route table, and the
 * route.exe commands that were logged or run. The fixture seeds two physical adapters, a tunnel
 * adapter and a policy; each test then calls apply, withdraw or removeRoutes and reads the state
 * back through the simulator's command line tool. Faults and scripted exit codes steer the
 * enforcer from the system calls to the commands.
 */
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/KYVPacketFilter.h"
#include "core/protection/LztEnforcer.h"
#include "core/protection/LztPolicy.h"
#include "platform/sim/StandinCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace {

using kyv::platform::StandinCommands;

// Compared character by character, so the two spaces before IF matter, as does the trailing space
// of the second Wi-Fi command, which has no IF part.
constexpr const char* kEthernetCommand =
    "c:\\Windows\\system32\\route.exe ADD 192.168.1.1 MASK 255.255.255.255 192.168.1.10  IF 7";
// The second address is no adapter's first one: the look-up finds no index.
constexpr const char* kWifiCommands[] = {
    "c:\\Windows\\system32\\route.exe ADD 10.20.0.1 MASK 255.255.255.255 10.20.0.5  IF 8",
    "c:\\Windows\\system32\\route.exe ADD 10.20.0.1 MASK 255.255.255.255 10.20.0.6 ",
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A newline at the end adds no empty element: "a\nb\n" gives two lines and an empty text gives
    // none, so the size can serve as a count.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string classify(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"wfp", "classify"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = runKyvsim(all);
    // Keeps just the verdict, such as "block", and drops what follows the first tab or line end.
    // Without either, find_first_of gives npos and the whole output is returned.
    return out.substr(0, out.find_first_of("\t\n"));
}

// The host routes of the table, as "destination next-hop if=N".
std::vector<std::string> hostRoutes()
{
    std::vector<std::string> out;
    for (const std::string& line : lines(runKyvsim({"route", "list"}))) {
        std::istringstream words(line);
        std::string destination, mask, nextHop, interface;
        words >> destination >> mask >> nextHop >> interface;
        // The all-ones mask marks a route to a single address, so the adapters' subnet routes and
        // default routes stay out of the comparison.
        if (mask == "255.255.255.255")
            out.push_back(destination + " " + nextHop + " " + interface);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> routeCommands()
{
    std::vector<std::string> out;
    for (const auto& run : StandinCommands::journal("route"))
        out.push_back(run.commandLine);
    // Sorted so that the expected lists do not depend on the order in which the enforcer walks the
    // adapters.
    std::sort(out.begin(), out.end());
    return out;
}

void run(const std::vector<std::string>& args)
{
    int status = -1;
    const std::string out = runKyvsim(args, &status);
    // ASSERT returns from this helper alone; the calling test is marked as failed but goes on.
    ASSERT_EQ(status, 0) << "kyvsim " << args[0] << " " << args[1] << ": " << out;
}

class LztEnforcerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Ethernet has one address and Wi-Fi two, each adapter with one gateway, so a full apply
        // makes three gateway routes. The tunnel adapter has no gateway and adds none.
        run({"adapter", "add", "Ethernet", "--description", "Intel(R) Ethernet Connection", "--type", "6", "--status",
             "up", "--index", "7", "--address", "192.168.1.10/24", "--gateway", "192.168.1.1"});
        run({"adapter", "add", "Wi-Fi", "--description", "Intel(R) Wi-Fi 6 AX201", "--type", "71", "--status", "up",
             "--index", "8", "--address", "10.20.0.5/16,10.20.0.6/16", "--gateway", "10.20.0.1"});
        run({"adapter", "add", "KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53", "--status", "up",
             "--index", "21", "--address", "100.64.0.2/32"});
        // Addresses in the first list are blocked whatever the interface, those in the second only
        // on the tunnel adapter. In the port rule's subnet, TCP 80 and 443 stay open and other
        // ports are blocked.
        policy.setRanges({"10.9.0.0/16"}, {"172.16.0.0/12"});
        policy.setPorts({}, {{"192.168.40.0/24", {{"tcp", {80, 443}}}}});
    }
    void TearDown() override { KYVPacketFilter::closeSession(); }

    // Declared first, so it is built before the policy and the enforcer and destroyed after them;
    // the simulated state outlives both.
    SimRootGuard m_root;
    LztPolicy policy;
    LztEnforcer enforcer;
};

TEST_F(LztEnforcerTest, EnforcesThePolicyWithAGatewayRoutePerLocalAddressUntilWithdrawn)
{
    {
        ConsoleLogCapture log;
        enforcer.apply(policy, VpnType::WireGuard);
        EXPECT_TRUE(log.contains("FIREWALL: Done adding ZeroTrust firewall rules"));
        // Only the WireGuard adapter is up among the tunnel adapters.
        EXPECT_TRUE(log.contains("FIREWALL: failed to add firewall adapter rules to WFP for TUN"));
        EXPECT_FALSE(log.contains("FIREWALL: failed to add firewall adapter rules to WFP for WireGuard"));
        // The line end added to each expected command pins its end. Without it, the second Wi-Fi
        // command would also match a longer one that goes on with an IF part.
        const std::string prefix = "FIREWALL: Equivelent command to add gateway route: ";
        EXPECT_TRUE(log.contains(prefix + kEthernetCommand + "\n"));
        for (const char* command : kWifiCommands)
            EXPECT_TRUE(log.contains(prefix + command + "\n")) << command;
    }
    EXPECT_EQ(classify({"--remote", "10.9.3.4", "--remote-port", "443"}), "block");
    EXPECT_EQ(classify({"--remote", "192.168.40.9", "--remote-port", "8080"}), "block");
    EXPECT_EQ(classify({"--remote", "192.168.40.9", "--remote-port", "443"}), "permit");
    EXPECT_EQ(classify({"--remote", "172.16.5.5", "--if-index", "21"}), "block");
    EXPECT_EQ(classify({"--remote", "172.16.5.5", "--if-index", "7"}), "permit");
    EXPECT_EQ(hostRoutes(), (std::vector<std::string>{"10.20.0.1 10.20.0.5 if=8", "10.20.0.1 10.20.0.6 if=8", "192.168.1.1 192.168.1.10 if=7"}));
    EXPECT_EQ(enforcer.routes().size(), 3u);
    // The system call finds no interface for an adapter's second address
    // (the index look-up reads first addresses only): the command adds it.
    EXPECT_EQ(routeCommands(), std::vector<std::string>{kWifiCommands[1]});

    // Takes back filters and routes together, and the enforcer's own record of the routes with
    // them.
    enforcer.withdraw();
    EXPECT_EQ(runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"}), "");
    EXPECT_EQ(hostRoutes(), std::vector<std::string>{});
    EXPECT_TRUE(enforcer.routes().empty());
}

TEST_F(LztEnforcerTest, AppliesNothingForAnEmptyPolicyAndAddsNoRouteWithoutAConnection)
{
    {
        LztPolicy empty;
        ConsoleLogCapture log;
        // A connection type is passed here, so it is the empty policy alone that keeps filters and
        // routes away.
        enforcer.apply(empty, VpnType::WireGuard);
        EXPECT_TRUE(log.contains("FIREWALL: no firewall rules to add"));
        EXPECT_FALSE(log.contains("FIREWALL: Adding gateway route"));
    }
    EXPECT_EQ(runKyvsim({"wfp", "list"}), "");

    // A stop empties the policy, tunnel ranges included.
    policy.clear();
    EXPECT_TRUE(policy.snapshot().empty());
    // Gives the cleared policy one blocked range again, so that apply gets past the empty check
    // and reaches the step that needs a connection.
    policy.setRanges({"10.9.0.0/16"}, {});
    {
        ConsoleLogCapture log;
        enforcer.apply(policy, std::nullopt);
        EXPECT_TRUE(log.contains("FIREWALL: VPNConn is null so not adding routes"));
        // Stops at the first address: one command logged, none run.
        const std::vector<std::string> logged = lines(log.text());
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& line) {
                                    return line.find("FIREWALL: Equivelent command") != std::string::npos;
                                }),
                  1);
    }
    EXPECT_TRUE(routeCommands().empty());
    // The filters do not depend on the connection: the range is blocked although no route was
    // added.
    EXPECT_EQ(classify({"--remote", "10.9.3.4"}), "block");
    EXPECT_EQ(hostRoutes(), std::vector<std::string>{});
    // The address at which the loop stopped is recorded, even though the table holds no route for
    // it.
    EXPECT_EQ(enforcer.routes().size(), 1u);
}

TEST_F(LztEnforcerTest, FallsBackToRouteCommandsWhenTheSystemCallsFail)
{
    // Leaves Ethernet as the only adapter with a gateway, so exactly one command is expected.
    run({"adapter", "del", "Wi-Fi"});
    run({"route", "fault", "route-add-fails", "1"});
    {
        ConsoleLogCapture log;
        enforcer.apply(policy, VpnType::WireGuard);
        EXPECT_TRUE(log.contains("FIREWALL: Failed to add gateway route with windows apis using route command"));
        EXPECT_TRUE(log.contains("FIREWALL: Exit code is 0"));
    }
    EXPECT_EQ(routeCommands(), std::vector<std::string>{kEthernetCommand});
    // ASSERT, because the removal below builds on this route being in place.
    ASSERT_EQ(hostRoutes(), std::vector<std::string>{"192.168.1.1 192.168.1.10 if=7"});

    // Unreadable at removal: every recorded route goes by command, and one
    // whose command fails stays recorded.
    run({"adapter", "add", "Wi-Fi", "--type", "71", "--status", "up", "--index", "30", "--address",
         "10.20.0.5/16,10.20.0.6/16", "--gateway", "10.20.0.1"});
    enforcer.apply(policy, VpnType::WireGuard);
    ASSERT_EQ(enforcer.routes().size(), 3u);
    // Drops the ADD commands run so far, so that the journal read below holds the removals alone.
    StandinCommands::clearJournal();
    StandinCommands::Script refused;
    refused.pattern = "*route.exe DELETE 10.20.0.1 MASK 255.255.255.255 10.20.0.6";
    refused.exitCode = 1;
    StandinCommands::addScript(refused);
    run({"route", "fault", "route-table-unreadable", "1"});
    {
        ConsoleLogCapture log;
        enforcer.removeRoutes();
        EXPECT_TRUE(log.contains("FIREWALL: Removing gateway route via api failed, using route.exe command instead"));
    }
    EXPECT_EQ(routeCommands(), (std::vector<std::string>{
                                   "c:\\Windows\\system32\\route.exe DELETE 10.20.0.1 MASK 255.255.255.255 10.20.0.5",
                                   "c:\\Windows\\system32\\route.exe DELETE 10.20.0.1 MASK 255.255.255.255 10.20.0.6",
                                   "c:\\Windows\\system32\\route.exe DELETE 192.168.1.1 MASK 255.255.255.255 192.168.1.10",
                               }));
    // Three removals are tried and one is refused, which shows that a failure neither stops the
    // loop nor loses the record needed for another try.
    ASSERT_EQ(enforcer.routes().size(), 1u);
    EXPECT_EQ(enforcer.routes()[0].gateway, "10.20.0.6");
    StandinCommands::clearScripts();
    // Works from the one record left; with the script gone its removal succeeds and the record is
    // dropped too.
    enforcer.removeRoutes();
    EXPECT_EQ(hostRoutes(), std::vector<std::string>{});
    EXPECT_TRUE(enforcer.routes().empty());
}

} // namespace

namespace {

size_t zeroTrustFilters()
{
    // The listing is empty when no filter has the name, which counts as 0.
    return lines(runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"})).size();
}

} // namespace

// The connect and the policy's refresh both apply; a later apply replaces
// the set before it, whether the two overlap or not.
TEST_F(LztEnforcerTest, AnApplyReplacesTheSetBeforeIt)
{
    enforcer.apply(policy, VpnType::WireGuard);
    const size_t once = zeroTrustFilters();
    // Without this, an apply that added nothing would pass the comparison below as 0 equal to 0.
    ASSERT_GT(once, 0u);
    enforcer.apply(policy, VpnType::WireGuard);
    EXPECT_EQ(zeroTrustFilters(), once);

    // An overlapping set: one range kept, one new; the dropped one goes.
    LztPolicy overlapping;
    // One blocked range more than the fixture's policy and otherwise the same, hence one filter
    // more. Had the old set stayed, the count would be near double.
    overlapping.setRanges({"10.9.0.0/16", "10.10.0.0/16"}, {"172.16.0.0/12"});
    overlapping.setPorts({}, {{"192.168.40.0/24", {{"tcp", {80, 443}}}}});
    enforcer.apply(overlapping, VpnType::WireGuard);
    EXPECT_EQ(zeroTrustFilters(), once + 1);
    EXPECT_EQ(classify({"--remote", "10.10.3.4"}), "block");

    // From two threads at once, as the connect and the refresh may.
    std::thread other([&] { enforcer.apply(policy, VpnType::WireGuard); });
    enforcer.apply(policy, VpnType::WireGuard);
    other.join();
    EXPECT_EQ(zeroTrustFilters(), once);
    EXPECT_EQ(classify({"--remote", "10.10.3.4"}), "permit");

    // A policy emptied since leaves none.
    LztPolicy empty;
    enforcer.apply(empty, VpnType::WireGuard);
    EXPECT_EQ(zeroTrustFilters(), 0u);
    enforcer.withdraw();
}
