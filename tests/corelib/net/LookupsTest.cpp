/*
 * VTNetworking's lookups are run over a seeded adapter table and registry: tunnel index, interface
 * name, tunnel addresses, primary DNS servers and the prompt key. Adapters come from kyvsim or the
 * fixture, and the answers are plain strings, with an empty one for "not found". Where an empty
 * result could have several causes, the log or a separate failure flag tells them apart. The
 * address syntax check at the end needs no simulated machine.
 */
#include "NetFixture.h"

#include "corelib/VTNetworking.h"
#include "platform/registry/Registry.h"
#include "support/ConsoleLogCapture.h"

using namespace kyv::platform;

class Lookups : public NetTest { };

TEST_F(Lookups, TunnelAdaptersFoundOverAdaptersSeededByTheTool)
{
    // No index is given, so this first adapter gets 2, the number looked up below. The GUID is
    // what getInterfaceName() returns, not the visible name.
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet", "--description", "NIC", "--address", "192.168.1.20/24",
                      "--guid", "{11111111-2222-3333-4444-555555555555}"}),
              0);
    ASSERT_EQ(kyvsim({"adapter", "add", "KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53", "--index", "7",
                      "--address", "100.64.0.7/32"}),
              0);
    ASSERT_EQ(kyvsim({"adapter", "add", "KYVTramvex 2", "--description", "KYVTramvex Tunnel", "--type", "53", "--index",
                      "9", "--address", "100.64.0.9/32"}),
              0);
    ASSERT_EQ(kyvsim({"adapter", "add", "KYV", "--description", "KYV Connection", "--type", "23", "--address",
                      "10.255.0.9/32", "--ipv6", "1", "--address", "fd00::9/128"}),
              0);
    ASSERT_EQ(kyvsim({"adapter", "add", "Local Area Connection 3", "--description", "TAP-Windows Adapter V9", "--status",
                      "down"}),
              0);
    // Of the two TAP adapters one is down and this one dormant. Dormant counts as not down, and
    // this is the name the TAP lookup returns.
    ASSERT_EQ(kyvsim({"adapter", "add", "Local Area Connection 2", "--description", "TAP-Windows Adapter V9 #2",
                      "--status", "dormant"}),
              0);

    EXPECT_EQ(VTNetworking::getVpnAdapterIndex("KYVTramvex", "KYVTramvex Tunnel"), "9"); // the later of two
    EXPECT_EQ(VTNetworking::getInterfaceName(2), "{11111111-2222-3333-4444-555555555555}");
    {
        ConsoleLogCapture log;
        EXPECT_EQ(VTNetworking::getInterfaceName(99), "");
        EXPECT_TRUE(log.contains("Unable to find adapter with index 99 to get it's name"));
    }
    EXPECT_EQ(VTNetworking::getTapAdapterName(), "Local Area Connection 2");
    EXPECT_EQ(VTNetworking::getVpnIP(VpnType::WireGuard), "100.64.0.7");
    EXPECT_EQ(VTNetworking::getVpnIP(VpnType::IPsec), "10.255.0.9");
    // The TAP adapters carry no address, so the OpenVPN answer is empty.
    EXPECT_EQ(VTNetworking::getVpnIP(VpnType::OpenVpn), "");
    EXPECT_EQ(VTNetworking::getVpnIPv6(), "fd00::9");

    // The flag starts as true to prove that a successful call clears it.
    bool failed = true;
    EXPECT_TRUE(VTNetworking::isAdapterNotDown("Local Area Connection 2", failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(VTNetworking::isAdapterNotDown("Local Area Connection 3", failed));
    // An unknown name gives the same false as an adapter that is down. The flag stays false
    // because the enumeration itself worked.
    EXPECT_FALSE(VTNetworking::isAdapterNotDown("No Such Adapter", failed));
    EXPECT_FALSE(failed);

    ASSERT_EQ(kyvsim({"adapter", "add", "KYV Adapter", "--description", "Wintun Userspace Tunnel", "--type", "53"}), 0);
    // An adapter with this name is preferred to the TAP adapter that was found before.
    EXPECT_EQ(VTNetworking::getTapAdapterName(), "KYV Adapter");
}

TEST_F(Lookups, EmptyRootAnswersNotFound)
{
    // The opposite start value: with no adapters the enumeration fails, and the call has to set
    // the flag, so this false does not mean "down".
    bool failed = false;
    EXPECT_FALSE(VTNetworking::isAdapterNotDown("Ethernet", failed));
    EXPECT_TRUE(failed);
    ConsoleLogCapture log;
    EXPECT_EQ(VTNetworking::getVpnAdapterIndex("KYV", "KYV Connection"), "");
    EXPECT_TRUE(log.contains("Unable to find vpn adapter to get it's index for manually adding routes"));
    EXPECT_EQ(VTNetworking::getPrimaryInterfaceName(), "");
    EXPECT_TRUE(VTNetworking::getPrimaryInterfaceDNSServers().empty());
}

TEST_F(Lookups, PrimaryDnsServersOfThePhysicalAdapters)
{
    auto ethernet = adapter("Ethernet", "NIC", 6);
    ethernet.dnsServers = {{"192.168.1.1", 0}, {"8.8.8.8", 0}};
    add(ethernet);
    auto hyperV = adapter("vEthernet", "Hyper-V Virtual Ethernet Adapter", 6);
    // This adapter has the same type 6 as Ethernet, yet its server must not appear in the result,
    // so the type alone does not decide what counts as physical.
    hyperV.dnsServers = {{"172.16.0.1", 0}};
    add(hyperV);
    // An adapter without DNS servers is logged and skipped, and the servers of the others are
    // still returned.
    add(adapter("Wi-Fi", "Wireless", 71));
    ConsoleLogCapture log;
    EXPECT_EQ(VTNetworking::getPrimaryInterfaceDNSServers(), (std::vector<std::string>{"192.168.1.1", "8.8.8.8"}));
    EXPECT_TRUE(log.contains("No dns server set on device: Wi-Fi"));
}

TEST_F(Lookups, NewNetworkPromptKeyFollowsTheSwitch)
{
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Network\\NewNetworkWindowOff";
    // The parent key has to exist first. The prompt is controlled by the mere presence of the
    // subkey: false creates it, true deletes it.
    ASSERT_EQ(kyvsim({"reg", "set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Network"}), 0);
    VTNetworking::setNewNetworkPrompt(false);
    // Repeating the call checks that an existing key does no harm.
    VTNetworking::setNewNetworkPrompt(false);
    std::string out;
    ASSERT_EQ(kyvsim({"reg", "list", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Network"}, &out), 0);
    EXPECT_NE(out.find("NewNetworkWindowOff\\"), std::string::npos);
    VTNetworking::setNewNetworkPrompt(true);
    EXPECT_FALSE(Registry::keyExists(key, Registry::View::Native64));
    ConsoleLogCapture log;
    // Deleting a key that is already gone must pass without a log line.
    VTNetworking::setNewNetworkPrompt(true);
    EXPECT_EQ(log.text(), "");
}

TEST(AddressText, IsValidIPv4)
{
    EXPECT_TRUE(VTNetworking::isValidIPv4("10.0.0.1"));
    EXPECT_FALSE(VTNetworking::isValidIPv4("10.0.0"));
    // The check is strict about blanks, unlike the adapter lookup by address, which accepts them.
    EXPECT_FALSE(VTNetworking::isValidIPv4("10.0.0.1 "));
}
