/*
 * Drives the tunnel engine through its life against the simulated driver: set a configuration,
 * construct the adapter, configure it, read statistics, shut it down. Results are checked from
 * outside the engine, in the network tables, the device tree and the log. Waits are recorded
 * rather than slept, so a test can compare the exact retry schedule. Injected faults cover an
 * adapter that refuses to go away.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "SaseFixture.h"
#include "agent/components/sase/UtilsWindows.h"
#include "agent/components/sase/WireGuardManagement.h"
#include "platform/devices/DeviceTree.h"
#include "platform/host/HostState.h"
#include "platform/net/IpHelperRows.h"
#include "platform/net/NetState.h"
#include "platform/wireguard/WireGuardStore.h"

using namespace kyv::agent;
using namespace kyv::agent::sase;
using kyv::platform::DeviceTree;
using kyv::platform::HostState;
using kyv::platform::NetInterface;
using kyv::platform::NetState;
using kyv::platform::WireGuardFaults;
using kyv::platform::WireGuardStore;

namespace {

const std::string kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// The allowed IPs hold four entries, of which two are networks, one is a word and one is empty, so
// configuring has something to leave out.
wireGuardConfig tunnel()
{
    auto config = wireguardfileToConfig(
        R"({"wireguard":"[Interface]\nPrivateKey=)" + kPrivate +
        R"(\nAddress=10.66.0.2\n[Peer]\nPublicKey=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\nAllowedIPs=10.66.0.0/24, not-a-network,, 192.168.7.0/24",)"
        R"("connection":{"connect":["198.18.9.1"]},"ports":["51820"]})");
    // An ASSERT would not compile in a function that returns a value, so a bad document is
    // reported and the test goes on.
    EXPECT_FALSE(config.err) << config.err.text();
    return config.value;
}

std::optional<NetInterface> tunnelInterface()
{
    std::optional<NetInterface> out;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { out = NetState::findInterface(tx, kAdapterName); });
    return out;
}

// The name is a property set after the device is added, since setting it needs the returned
// devInst.
uint32_t addWireGuardDevice(const std::string& name)
{
    DeviceTree::Device device;
    device.classGuid = WireGuardStore::kNetClassGuid;
    device.enumerator = WireGuardStore::kEnumerator;
    device.instanceId = std::string(WireGuardStore::kEnumerator) + "\\" + name;
    uint32_t devInst = DeviceTree::add(device);
    DeviceTree::setProperty(devInst, WireGuardStore::kNamePropertyGuid, WireGuardStore::kNamePropertyId,
                            DeviceTree::stringProperty(name));
    return devInst;
}

class WireGuardManagementTest : public SaseFixture {
protected:
    // The base puts wireguard.dll in place first. The sleeper is set before a test can construct
    // an adapter, so no wait escapes the record.
    void SetUp() override
    {
        SaseFixture::SetUp();
        engine.setSleeper(recorder());
        engine.setConfig(tunnel());
    }

    // The sleeper inside refers to the fixture's list and mutex. As a member of the derived class
    // the engine is destroyed before them.
    wireGuardManagement engine;
};

} // namespace

TEST_F(WireGuardManagementTest, BuildsTheAdapterWithItsPeerAndAddress)
{
    ASSERT_FALSE(engine.constructAdapter());
    auto interface = tunnelInterface();
    ASSERT_TRUE(interface);
    EXPECT_EQ(interface->description, "KYVTramvex Tunnel");
    EXPECT_EQ(interface->type, 53u);
    EXPECT_EQ(interface->guid, "{D28F4DEE-2CA6-4E75-85F9-D9EF88882C67}");
    EXPECT_EQ(interface->operStatus, 1u);
    // The callback is registered before configuring, otherwise the library's "Setting
    // configuration" line would not reach the log.
    ASSERT_FALSE(engine.setupLogging(&wireguardLoggingCB));

    ASSERT_FALSE(engine.configureAdapter(51820));
    // The library's own lines reach the agent's log.
    EXPECT_EQ(log.count("Setting configuration"), 1);
    interface = tunnelInterface();
    ASSERT_EQ(interface->unicast.size(), 1u);
    EXPECT_EQ(interface->unicast[0].address, "10.66.0.2");
    // The stored prefix length is 10; it does not come from the /24 of the allowed networks.
    EXPECT_EQ(interface->unicast[0].prefixLength, 10u);
    EXPECT_EQ(interface->mtu, 1420u);
    EXPECT_EQ(interface->ipv4Metric, 0u);
    // The configuration is read back without a pause.
    EXPECT_TRUE(waits.empty());

    // The engine hands out its adapter as const while the binding takes a plain pointer, hence the
    // cast.
    auto read = engine.binding().GetConfiguration(const_cast<WinAdapter*>(&*engine.adapter()));
    ASSERT_FALSE(read.err);
    EXPECT_EQ(read.value.interface.Flags, 14u);
    // The 51820 given to configureAdapter is the peer's endpoint port; the local listen port stays
    // 0.
    EXPECT_EQ(read.value.interface.ListenPort, 0);
    ASSERT_EQ(read.value.peers.size(), 1u);
    EXPECT_EQ(read.value.peers[0].peer.Flags, 41u);
    // The entries that are no network are left out.
    ASSERT_EQ(read.value.peers[0].AllowedIPs.size(), 2u);
    EXPECT_EQ(read.value.peers[0].AllowedIPs[1].text(), "192.168.7.0/24");
    EXPECT_EQ(log.count("WireGuardNT accepted this configuration"), 1);
    // Of the public key only the first four bytes are logged, and of the endpoint only family and
    // port.
    EXPECT_EQ(log.count("PublicKey: 1c8828f7..."), 1);
    EXPECT_EQ(log.count("Endpoint: IPv4:51820"), 1);

    // Before any handshake the statistics say 0, not a time far in the future.
    auto stats = engine.GetStats();
    ASSERT_FALSE(stats.err) << stats.err.text();
    EXPECT_EQ(stats.value.lastHandshake, 0u);
    EXPECT_EQ(stats.value.ip, "198.18.9.1");
    EXPECT_EQ(stats.value.port, 51820);
    EXPECT_EQ(log.count("wgStats:"), 1);

    engine.shutdownAdapter();
    EXPECT_FALSE(tunnelInterface());
    // The record stays with its handle cleared: statistics now fail.
    EXPECT_EQ(engine.GetStats().err.text(),
              "GetStats: no configuration: GetConfiguration: invalid adapter handle: validateAdapterHandle: invalid adapter handle: "
              "handle is 0");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPrivate.substr(0, 12)), std::string::npos) << line;
}

TEST_F(WireGuardManagementTest, RefusesAddressesItCannotWrite)
{
    auto config = tunnel();
    // The address must come without a prefix length. Constructing still succeeds with it, because
    // the address is parsed only when the adapter is configured.
    config.KYVIP = "10.66.0.2/32";
    engine.setConfig(config);
    ASSERT_FALSE(engine.constructAdapter());
    EXPECT_EQ(engine.configureAdapter(51820).text(),
              "configureAdapter: failed to set interface ip: configureInterfaceAddress: failed to parse ip: 10.66.0.2/32");
    config = tunnel();
    config.EndpointIP = "gateway";
    // A new configuration takes effect at the next configureAdapter; the existing adapter need not
    // be rebuilt.
    engine.setConfig(config);
    EXPECT_EQ(engine.configureAdapter(51820).text(), "configureAdapter: failed to parse endpoint");
    engine.shutdownAdapter();
    // After a shutdown, recreating reports no error but brings no adapter back.
    EXPECT_EQ(engine.RecreateAdapter().text(), "");
    EXPECT_FALSE(tunnelInterface());
}

TEST_F(WireGuardManagementTest, RemovesAnAdapterThatGoesAtOnce)
{
    engine.shutdownAdapter();
    EXPECT_EQ(log.count("shutdownAdapter: adapter already nil, no need to close"), 1);
    ASSERT_FALSE(engine.constructAdapter());
    // Drops the waits of construction so that the check below sees those of the removal alone.
    waits.clear();
    engine.shutdownAdapter();
    EXPECT_EQ(log.count("shutdownAdapter: Adapter successfully deleted"), 1);
    // One search, no wait.
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(DeviceTree::devices("", "", false).empty());
}

TEST_F(WireGuardManagementTest, GivesUpOnAnAdapterThatStays)
{
    ASSERT_FALSE(engine.constructAdapter());
    // The index is taken before the shutdown, because the interface is looked up by it afterwards.
    uint32_t index = engine.adapter()->InterfaceIndex;
    WireGuardFaults::set("sticky");
    waits.clear();
    engine.shutdownAdapter();
    // The schedule of 25, 50 and 100 ms runs twice, 350 ms in all, before the engine gives up.
    EXPECT_EQ(waits, (std::vector<long>{25, 50, 100, 25, 50, 100}));
    EXPECT_EQ(log.count("entering zombie cleanup"), 1);
    EXPECT_EQ(log.count("shutdownAdapter: Adapter still exists after zombie cleanup measures; giving up"), 1);
    kyv::platform::MIB_IFROW row{};
    row.dwIndex = index;
    ASSERT_EQ(kyv::platform::IpHelperRows::GetIfEntry(&row), 0u);
    // Status 2 is administratively down: the interface that could not be removed is at least
    // switched off.
    EXPECT_EQ(row.dwAdminStatus, 2u);

    // The zombie's interface goes before its status can be set: removal counts as done.
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { NetState::deleteInterface(tx, index); });
    engine.shutdownAdapter();
    EXPECT_EQ(log.count("shutdownAdapter: Adapter successfully deleted before setting Admin Status down"), 1);
    // The log is counted from the start of the test, so 1 means that the second shutdown added no
    // further "giving up".
    EXPECT_EQ(log.count("giving up"), 1);

    // A next adapter is created anew over the zombie.
    WireGuardFaults::clear();
    ASSERT_FALSE(engine.constructAdapter());
    engine.shutdownAdapter();
}

TEST_F(WireGuardManagementTest, LooksOnlyForItsOwnAdapterInTheDeviceTree)
{
    addWireGuardDevice("KYVTramvex2");
    addWireGuardDevice("Another Product's WireGuard Tunnel Adapter");
    DeviceTree::Device unnamed{0, WireGuardStore::kNetClassGuid, WireGuardStore::kEnumerator, "SWD\\Wireguard\\X", true};
    DeviceTree::add(unnamed);
    // A name that merely begins with KYVTramvex must not match, and a device without a name
    // property must not turn the search into an error.
    auto found = engine.findKYVTramvexinDeviceTree();
    ASSERT_FALSE(found.err) << found.err.text();
    EXPECT_FALSE(found.value);
    addWireGuardDevice("KYVTramvex");
    found = engine.findKYVTramvexinDeviceTree();
    ASSERT_FALSE(found.err) << found.err.text();
    EXPECT_TRUE(found.value);
}

TEST(WireGuardManagementHelpers, ConvertTimesAndAddresses)
{
    // Windows counts 100 ns steps from 1601, and 116444736000000000 of them reach 1970. Times
    // before that give 0 instead of wrapping around. A further 17000000000 steps are 1700 seconds.
    EXPECT_EQ(windowsToUnixTimeConverter(0), 0u);
    EXPECT_EQ(windowsToUnixTimeConverter(116444736000000000ull - 1), 0u);
    EXPECT_EQ(windowsToUnixTimeConverter(116444736000000000ull + 17000000000ull), 1700u);
    // The first four bytes form the address; the fifth is ignored.
    EXPECT_EQ(byteSlicetoIpv4String({198, 18, 0, 1, 9}), "198.18.0.1");
    EXPECT_EQ(byteSlicetoIpv4String({1, 2, 3}), "");
}
