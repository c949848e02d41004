/*
 * Tests how VTNetworking adds, removes, looks up and cleans out IPv4 routes. The fixture seeds an
 * Ethernet adapter with a gateway and a tunnel adapter without one, and tests put starting routes
 * in through IpHelper before calling VTNetworking. Results are mostly read back as text from a
 * second process, kyvsim, so they show the shared state and not something cached in the test
 * process. Since most lookups depend on the default route, its metric and the order of insertion,
 * the order of the route() calls matters.
 */
#include "NetFixture.h"

#include "corelib/VTNetworking.h"
#include "platform/net/IpHelper.h"
#include "support/ConsoleLogCapture.h"

#include <cstddef>
#include <arpa/inet.h>

using namespace kyv::platform;

namespace {

uint32_t ip(const char* text)
{
    return inet_addr(text);
}

MIB_IPFORWARDROW row(const char* destination, const char* mask, const char* nextHop, uint32_t ifIndex, uint32_t metric)
{
    MIB_IPFORWARDROW out{};
    out.dwForwardDest = ip(destination);
    out.dwForwardMask = ip(mask);
    out.dwForwardNextHop = ip(nextHop);
    out.dwForwardIfIndex = ifIndex;
    // Listed by kyvsim as type=4 proto=3. Rows that addRoutes makes at its first try show type=3,
    // which tells the two apart in the expected tables.
    out.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
    out.dwForwardProto = MIB_IPPROTO_NETMGMT;
    out.dwForwardMetric1 = metric;
    return out;
}

} // namespace

class Routes : public NetTest {
protected:
    // Indexes are kept as add() returns them, and the tests build their expected text from them
    // instead of assuming numbers.
    void SetUp() override
    {
        auto ethernet = adapter("Ethernet", "NIC", 6, {{"192.168.1.20", 24}});
        ethernet.gateways = {{"192.168.1.1", 0}};
        m_ethernet = add(ethernet);
        m_tunnel = add(adapter("KYVTramvex", "KYVTramvex Tunnel", 53, {{"100.64.0.7", 24}}));
    }

    // The ASSERT ends just this helper, so a test goes on after a failed insert and reports its
    // own mismatches as well.
    void route(const char* destination, const char* mask, const char* nextHop, uint32_t ifIndex, uint32_t metric = 10)
    {
        MIB_IPFORWARDROW r = row(destination, mask, nextHop, ifIndex, metric);
        ASSERT_EQ(IpHelper::CreateIpForwardEntry(&r), NO_ERROR) << destination;
    }

    std::string table()
    {
        std::string out;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(kyvsim({"route", "list"}, &out), 0);
        return out;
    }

    uint32_t m_ethernet = 0;
    uint32_t m_tunnel = 0;
};

TEST_F(Routes, AddedRoutesShowInAnotherProcess)
{
    route("0.0.0.0", "0.0.0.0", "192.168.1.1", m_ethernet, 25);
    std::vector<RouteEntry> failed;
    EXPECT_TRUE(VTNetworking::addRoutes({{"10.1.0.0", "255.255.0.0", "net_gateway"}, {"10.2.0.0", "255.255.0.0", "0.0.0.0"}},
                                        "192.168.1.1", static_cast<int>(m_ethernet), static_cast<int>(m_tunnel),
                                        VpnType::WireGuard, failed, true));
    EXPECT_TRUE(failed.empty());
    const std::string e = std::to_string(m_ethernet);
    EXPECT_EQ(table(), "0.0.0.0 0.0.0.0 192.168.1.1 if=" + e + " type=4 proto=3 metric=25\n"
                                                               "10.1.0.0 255.255.0.0 192.168.1.1 if=" +
                  e + " type=3 proto=3 metric=250\n"
                      "10.2.0.0 255.255.0.0 0.0.0.0 if=" +
                  e + " type=3 proto=3 metric=250\n");
}

TEST_F(Routes, BadArgumentsRetryIndirectWithAHigherMetric)
{
    // Makes the first attempt fail with bad arguments, so the row in the table must come from the
    // retry: type 4 instead of 3 and metric 4251 instead of 250. "ipsec" resolves to the tunnel
    // adapter's own address.
    NetState::setFault(IpHelper::kFaultRouteBadArguments, 1);
    std::vector<RouteEntry> failed;
    ConsoleLogCapture log;
    EXPECT_TRUE(VTNetworking::addRoutes({{"10.9.0.0", "255.255.0.0", "ipsec"}}, "192.168.1.1", 0,
                                        static_cast<int>(m_tunnel), VpnType::WireGuard, failed, false));
    EXPECT_EQ(table(), "10.9.0.0 255.255.0.0 100.64.0.7 if=" + std::to_string(m_tunnel) + " type=4 proto=3 metric=4251\n");
    EXPECT_TRUE(log.contains("addRoutes: FAIL Bad arguments trying indirect and higher metric10.9.0.0"));
    // Equal first and last positions mean the message is not logged a second time for the retry.
    EXPECT_EQ(log.text().find("Trying to add route"), log.text().rfind("Trying to add route"));
}

TEST_F(Routes, AnExistingRouteIsReplacedOnlyWhenAsked)
{
    const std::vector<RouteEntry> routes{{"192.168.1.0", "255.255.255.0", "0.0.0.0"}};
    route("0.0.0.0", "0.0.0.0", "192.168.1.1", m_ethernet, 25);
    std::vector<RouteEntry> failed;
    ASSERT_TRUE(VTNetworking::addRoutes(routes, "", 0, 0, VpnType::WireGuard, failed, false));
    uint64_t before = NetState::changeCounter();
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(VTNetworking::addRoutes(routes, "", 0, 0, VpnType::WireGuard, failed, false));
        EXPECT_TRUE(log.contains("addRoutes: FAIL error is 5010"));
        EXPECT_EQ(failed.size(), 1u);
    }
    // An unmoved counter shows that the refused add wrote nothing, not even a delete followed by
    // the same row.
    EXPECT_EQ(NetState::changeCounter(), before);
    EXPECT_TRUE(VTNetworking::addRoutes(routes, "", 0, 0, VpnType::WireGuard, failed, true));
    EXPECT_GE(NetState::changeCounter(), before + 2); // deleted and added again
    EXPECT_NE(table().find("192.168.1.0 255.255.255.0 0.0.0.0 if=" + std::to_string(m_ethernet) + " type=3 proto=3 metric=250"),
              std::string::npos);
}

TEST_F(Routes, ARouteThatIsNoAddressIsNeverSubmitted)
{
    route("0.0.0.0", "0.0.0.0", "192.168.1.1", m_ethernet, 25);
    route("10.0.0.0", "255.0.0.0", "192.168.1.1", m_ethernet, 25);
    const std::string before = table();
    std::vector<RouteEntry> failed;
    // The first entry parses to the words "pull-filter", "ignore" and "route"; the second asks for
    // the tunnel while the tunnel index is 0. Replacing is switched on, so this also checks that a
    // route that can't be resolved removes nothing on its way to failing.
    EXPECT_FALSE(VTNetworking::addRoutes({VTNetworking::parseRoute("pull-filter ignore route"),
                                          {"10.3.0.0", "255.255.0.0", "ipsec"}},
                                         "192.168.1.1", 0, 0, VpnType::IPsec, failed, true));
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].ip, "pull-filter");
    EXPECT_EQ(table(), before);
}

TEST_F(Routes, RemovalMatchesDestinationAndMaskExactly)
{
    route("0.0.0.0", "0.0.0.0", "192.168.1.1", m_ethernet);
    route("10.0.0.1", "255.255.255.255", "192.168.1.1", m_ethernet);
    route("10.0.0.10", "255.255.255.255", "192.168.1.1", m_ethernet);
    route("10.5.0.0", "255.255.0.0", "192.168.1.1", m_ethernet);
    ConsoleLogCapture log;
    // The gateway of an entry plays no part in the match: "net_gateway" still removes the row
    // through 192.168.1.1. The result is 0 although one of the two entries removed nothing; the
    // log carries that count.
    EXPECT_EQ(VTNetworking::removeRoutes({{"10.0.0.10", "255.255.255.255", "net_gateway"}, {"10.5.0.0", "255.255.255.0", ""}}),
              0);
    const std::string left = table();
    EXPECT_NE(left.find("10.0.0.1 255.255.255.255"), std::string::npos);
    // The trailing space makes this look for the whole address.
    EXPECT_EQ(left.find("10.0.0.10 "), std::string::npos);
    EXPECT_NE(left.find("10.5.0.0 255.255.0.0"), std::string::npos);
    EXPECT_TRUE(log.contains("removeRoutes: Found route with right ip, but different mask, looking for 255.255.255.0 but "
                             "found 255.255.0.0"));
    EXPECT_TRUE(log.contains("removeRoutes: Removed 1 routes of 2"));
    EXPECT_EQ(VTNetworking::removeRoutes({}), 0);
}

TEST_F(Routes, DefaultRouteOfLowestMetricTheLaterOfEquals)
{
    uint32_t wifi = add(adapter("Wi-Fi", "Wireless", 71, {{"192.168.2.20", 24}}));
    route("0.0.0.0", "0.0.0.0", "100.64.0.1", m_tunnel, 1); // not a physical adapter
    route("0.0.0.0", "0.0.0.0", "192.168.1.1", m_ethernet, 25);
    route("0.0.0.0", "0.0.0.0", "192.168.2.1", wifi, 25);
    int ifIndex = -7;
    // Takes the lowest metric on whatever adapter, here 1 on the tunnel. The interface lookup
    // below leaves the tunnel out and finds Ethernet and Wi-Fi tied at 25, where the later one
    // wins.
    EXPECT_EQ(VTNetworking::getDefaultGateway(ifIndex), "100.64.0.1");
    EXPECT_EQ(ifIndex, static_cast<int>(m_tunnel));
    EXPECT_EQ(VTNetworking::getDefaultRouteInterfaceIndex(), static_cast<int>(wifi));
    EXPECT_EQ(VTNetworking::getGatewayInterfaceIndex("0.0.0.0", 1, 2), static_cast<int>(wifi));
    // An adapter's own address also selects that adapter; the two placeholders hand back the
    // indexes passed in, 1 and 2.
    EXPECT_EQ(VTNetworking::getGatewayInterfaceIndex("192.168.2.20", 1, 2), static_cast<int>(wifi));
    EXPECT_EQ(VTNetworking::getGatewayInterfaceIndex("net_gateway", 1, 2), 1);
    EXPECT_EQ(VTNetworking::getGatewayInterfaceIndex("ipsec", 1, 2), 2);
    EXPECT_EQ(VTNetworking::resolveGateway("net_gateway ", "192.168.1.1", "10.0.0.2"), "192.168.1.1");
    EXPECT_EQ(VTNetworking::resolveGateway("ipsec", "192.168.1.1", "10.0.0.2"), "10.0.0.2");

    auto gateways = VTNetworking::getPhysicalAddressGateways();
    // Wi-Fi was added without a gateway list, so its default route alone does not put it in this
    // map.
    EXPECT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways["192.168.1.20"], "192.168.1.1");
}

TEST_F(Routes, BadApipaAndTestNetDefaultRoutesAreCleared)
{
    route("0.0.0.0", "0.0.0.0", "192.168.1.1", m_ethernet);
    route("0.0.0.0", "0.0.0.0", "169.254.3.4", m_ethernet);
    route("0.0.0.0", "0.0.0.0", "10.169.254.1", m_ethernet);
    route("10.7.0.0", "255.255.0.0", "169.254.3.4", m_ethernet);
    route("10.8.0.0", "255.255.0.0", "203.0.113.9", m_ethernet);
    VTNetworking::removeBadApipaRoutes();
    std::string left = table();
    EXPECT_EQ(left.find("0.0.0.0 0.0.0.0 169.254.3.4"), std::string::npos);
    EXPECT_NE(left.find("0.0.0.0 0.0.0.0 10.169.254.1"), std::string::npos);
    EXPECT_NE(left.find("10.7.0.0 255.255.0.0 169.254.3.4"), std::string::npos);

    EXPECT_FALSE(VTNetworking::removeBadTestNetRoutes());
    EXPECT_NE(table().find("203.0.113.9"), std::string::npos);
    route("0.0.0.0", "0.0.0.0", "203.0.113.1", m_ethernet);
    EXPECT_TRUE(VTNetworking::removeBadTestNetRoutes());
    left = table();
    EXPECT_EQ(left.find("203.0.113."), std::string::npos);
    EXPECT_NE(left.find("192.168.1.1"), std::string::npos);
}

TEST(RouteRecord, ParsedFromItsTextForm)
{
    // A run of spaces counts as one separator and a fourth word is ignored; fewer than three words
    // give an empty entry.
    RouteEntry route = VTNetworking::parseRoute("10.1.0.0   255.255.0.0 net_gateway extra");
    EXPECT_EQ(route.ip, "10.1.0.0");
    EXPECT_EQ(route.mask, "255.255.0.0");
    EXPECT_EQ(route.gateway, "net_gateway");
    for (const char* text : {"10.1.0.0 255.255.0.0", ""}) {
        ConsoleLogCapture log;
        route = VTNetworking::parseRoute(text);
        EXPECT_TRUE(route.ip.empty() && route.mask.empty() && route.gateway.empty());
        EXPECT_TRUE(log.contains(std::string("Unable to get Route from ") + text));
    }
}
